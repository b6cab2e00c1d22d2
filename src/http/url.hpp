#pragma once
// Percent-encoding helpers shared by the router, the query and form readers and the cookie reader.
// No dependency on util/error.hpp: the fuzz targets build these with a compiler that cannot see it.

#include <optional>
#include <string>
#include <string_view>

namespace brimvale::http {

// Decodes "%XX" escapes; with `plus_is_space`, "+" becomes a blank (query and form components).
// nullopt when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

// Escapes every byte of a decoded path that may not stand bare in a path ("/" stays), so the text
// is safe to put back into a Location header.
std::string encode_path(std::string_view path);

// The path and the raw query of a request target ("/a/b?x=1" -> "/a/b", "x=1"). An absolute-form
// target ("http://host/a?x") is reduced to its path.
struct Target {
    std::string_view path;
    std::string_view query;
    bool has_query = false;
};
Target split_target(std::string_view target);

// A token character of HTTP header syntax (header names, codings, cookie names).
bool is_tchar(char c) noexcept;

}  // namespace brimvale::http
