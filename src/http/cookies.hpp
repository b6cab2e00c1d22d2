#pragma once
// Reading a cookie from the request's Cookie headers. Free of util/error.hpp so the fuzz target can
// build it.

#include <boost/beast/http/fields.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::http {

namespace bhttp = boost::beast::http;

// The value of the first cookie called `name` whose value is well formed, over all Cookie headers
// in order. Each header is split at ";"; blanks around a pair, its name and its value are trimmed.
// A well-formed name is a non-empty token (letters, digits and !#$%&'*+-.^_`|~); pairs with any
// other name are skipped. A well-formed value is printable ASCII (space to tilde) without the
// double quote, semicolon or backslash, optionally enclosed in one pair of double quotes, which
// are removed. A name without "=" is present with an empty value. nullopt when no such cookie is
// there (a malformed value counts as absent, and the search goes on).
std::optional<std::string> find_cookie(const bhttp::fields& headers, std::string_view name);

// Decodes a query component: "+" is a blank, "%XX" is that byte. Any bad escape makes the whole
// result empty.
std::string decode_query_component(std::string_view text);

}  // namespace brimvale::http
