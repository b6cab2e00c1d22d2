// Cookie lookup and the percent-decoding it shares with queries, forms and paths.
// fuzz-sources: src/http/cookies.cpp src/http/form.cpp src/http/url.cpp
// fuzz-libs: -lboost_url
//
// Input: byte 0 is the length of the cookie name to look for, then the name, then Cookie header
// values separated by newlines. Checked: a found value is well formed; decoding never grows the
// text and is the identity on text without "%" and "+"; encoding a path and decoding it gives
// the path back; the first-value lookup agrees with the full form parse.

#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/cookies.hpp"
#include "http/form.hpp"
#include "http/url.hpp"

namespace bhttp = boost::beast::http;
using namespace brimvale::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t name_length = static_cast<std::uint8_t>(input[0]) % 16;
    input.remove_prefix(1);
    if (name_length > input.size()) return 0;
    std::string_view name = input.substr(0, name_length);
    std::string_view rest = input.substr(name_length);

    bhttp::fields headers;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        // The header parser never hands over a value with a line break or beyond 64 KiB.
        if (line.find('\r') == std::string_view::npos && line.size() < 60000)
            headers.insert(bhttp::field::cookie, line);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }

    if (auto value = find_cookie(headers, name)) {
        for (char c : *value) {
            auto b = static_cast<unsigned char>(c);
            if (b < 0x20 || b > 0x7e || c == '"' || c == ';' || c == '\\') std::abort();
        }
        auto decoded = decode_query_component(*value);
        if (decoded.size() > value->size()) std::abort();
        if (value->find_first_of("%+") == std::string::npos && decoded != *value) std::abort();
    }

    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto path = percent_decode(text, false)) {
        if (path->size() > text.size()) std::abort();
        auto again = percent_decode(encode_path(*path), false);
        if (!again || *again != *path) std::abort();
    }
    auto form = parse_urlencoded(text);
    auto found = find_urlencoded(text, name);
    auto listed = form.value(name);
    if (found.has_value() != listed.has_value()) std::abort();
    if (found && *found != *listed) std::abort();
    return 0;
}
