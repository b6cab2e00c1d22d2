#pragma once

#include <expected>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimvale::util {

// An error value: the innermost message, the context texts each layer wrapped it in, and the
// source locations where it was raised and wrapped (the trace). Capturing a location is free;
// a stack walk per error would not be.
class Error {
public:
    Error() = default;
    explicit Error(std::string message, std::source_location where = std::source_location::current());

    // An error without a trace (for example a client library's message passed on as it is).
    static Error plain(std::string message);

    // Adds an outer context text; message() then reads "context: <previous message>".
    Error wrap(std::string context, std::source_location where = std::source_location::current()) &&;
    Error wrap(std::string context, std::source_location where = std::source_location::current()) const&;

    // "outer: inner: innermost".
    std::string message() const;
    // The innermost message alone, without the context texts.
    const std::string& innermost() const noexcept { return inner_; }
    // message() followed by the trace, innermost location first, one per line. Equals message()
    // for an error without a trace.
    std::string detailed() const;
    bool has_trace() const noexcept { return !trace_.empty(); }

    // Set by the PostgreSQL layer: the SQLSTATE of a server error, and whether the connection broke.
    std::string sqlstate;
    bool connection_lost = false;

private:
    std::string inner_;
    std::vector<std::string> contexts_;  // innermost first
    std::vector<std::source_location> trace_;  // innermost first
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message,
                                   std::source_location where = std::source_location::current()) {
    return std::unexpected<Error>(Error(std::move(message), where));
}
inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace brimvale::util
