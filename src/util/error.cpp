#include "util/error.hpp"

#include <fmt/format.h>

namespace brimvale::util {

Error::Error(std::string message, std::source_location where) : inner_(std::move(message)) {
    trace_.push_back(where);
}

Error Error::plain(std::string message) {
    // Default construction records no position, so the trace stays empty until a wrap adds one.
    Error e;
    e.inner_ = std::move(message);
    return e;
}

Error Error::wrap(std::string context, std::source_location where) && {
    contexts_.push_back(std::move(context));
    trace_.push_back(where);
    return std::move(*this);
}

Error Error::wrap(std::string context, std::source_location where) const& {
    Error copy = *this;
    return std::move(copy).wrap(std::move(context), where);
}

Error Error::as(ErrorKind k, std::string about) && {
    kind_ = k;
    subject_ = std::move(about);
    return std::move(*this);
}

std::string Error::message() const {
    std::string out;
    // Wrapping "x" in "b" and then in "a" reads "a: b: x".
    for (auto it = contexts_.rbegin(); it != contexts_.rend(); ++it) {
        out += *it;
        out += ": ";
    }
    out += inner_;
    return out;
}

std::string Error::detailed() const {
    std::string out = message();
    for (const auto& loc : trace_) {
        std::string_view file = loc.file_name();
        if (auto pos = file.rfind("/src/"); pos != std::string_view::npos) file.remove_prefix(pos + 1);
        out += fmt::format("\n\t{}:{} {}", file, loc.line(), loc.function_name());
    }
    return out;
}

}  // namespace brimvale::util
