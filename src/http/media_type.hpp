#pragma once
// The type of a header value that carries parameters (Content-Type, Content-Disposition), read
// the same way wherever a request's media type decides how its body is read.

#include <boost/beast/core/string.hpp>
#include <string_view>

#include "util/text.hpp"

namespace brimvale::http {

// A value of the form `type *( ";" parameter )` cut at its first ";": the type without the blanks
// around it, and the parameters from that ";" on (empty when there are none).
struct TypeAndParams {
    std::string_view type;
    std::string_view params;
};

constexpr TypeAndParams split_type(std::string_view value) noexcept {
    const std::size_t semi = value.find(';');
    if (semi == std::string_view::npos) return {util::trim(value), {}};
    return {util::trim(value.substr(0, semi)), value.substr(semi)};
}

// Whether a Content-Type names the media type `type` (letter case ignored, parameters aside).
inline bool is_media_type(std::string_view content_type, std::string_view type) {
    return boost::beast::iequals(split_type(content_type).type, type);
}

}  // namespace brimvale::http
