#pragma once
// "application/x-www-form-urlencoded" bodies and query strings: "name=value" pairs joined by "&",
// each side a query component ("+" is a blank, "%XX" a byte).
//
// A pair with a bad escape in its name or its value is dropped (and counted), the rest of the text
// still counts; empty pieces ("a=1&&b=2") are skipped; a piece without "=" is a name with an empty
// value.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimvale::http {

// Bodies of url-encoded forms are read up to this size.
inline constexpr std::size_t kMaxUrlEncodedForm = 10 * 1024 * 1024;

struct UrlEncodedForm {
    std::vector<std::pair<std::string, std::string>> fields;  // in the order given
    std::size_t malformed = 0;                                // pairs dropped for a bad escape

    // The first value of `name`; nullopt when the form has no such field.
    std::optional<std::string_view> value(std::string_view name) const;
};

UrlEncodedForm parse_urlencoded(std::string_view text);

// The first value of `name` in `text`, decoded, without building the whole form.
std::optional<std::string> find_urlencoded(std::string_view text, std::string_view name);

// Whether a Content-Type names a url-encoded form (the media type, case-insensitively; parameters
// such as charset are ignored).
bool is_urlencoded_form(std::string_view content_type);

}  // namespace brimvale::http
