/*
 * Splits a request target into path and query, and converts text to and from percent-escaped form.
 * The functions keep no state. split_target leaves escapes untouched, so decoding belongs after
 * it: decoded first, a "%3F" inside a path would become a "?" and start the query.
 */
#include "http/url.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

namespace brimvale::http {

namespace {

// "%", "?" and "#" are left out, so encode_path escapes them and they cannot be read as an escape,
// a query or a fragment.
bool bare_in_path(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '-':
        case '.':
        case '_':
        case '~':
        case '/':
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
        case ':':
        case '@':
            return true;
        default:
            return false;
    }
}

}  // namespace

// With plus_is_space, "a+b%20c" gives "a b c"; without it the plus stays, giving "a+b c".
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
    // Paths mostly have nothing to decode.
    if (text.find_first_of(plus_is_space ? "%+" : "%") == std::string_view::npos) return std::string(text);
    // Boost.URL refuses exactly what we refuse (a "%" without two hexadecimal digits after it) and
    // leaves every other byte as it is, "%00" included.
    const auto escaped = boost::urls::make_pct_string_view(text);
    if (!escaped) return std::nullopt;
    boost::urls::encoding_opts options;
    options.space_as_plus = plus_is_space;
    return escaped->decode(options);
}

// Expects raw bytes: an already escaped "%20" comes out as "%2520".
std::string encode_path(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    // Unsigned, so that bytes from 0x80 up give table indexes within 0 to 15: 0xC3 picks entries
    // 12 and 3, "%C3".
    for (unsigned char c : path) {
        if (bare_in_path(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

Target split_target(std::string_view target) {
    for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        // A shorter target gives a shorter piece, which compares unequal.
        if (boost::beast::iequals(target.substr(0, scheme.size()), scheme)) {
            auto rest = target.substr(scheme.size());
            auto slash = rest.find_first_of("/?");
            target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
            if (!target.empty() && target.front() == '?') {
                Target t{"/", target.substr(1), true};
                return t;
            }
            break;
        }
    }
    Target t;
    // Only the first "?" separates, so "/a?b?c" has the query "b?c".
    auto q = target.find('?');
    if (q == std::string_view::npos) {
        t.path = target;
    } else {
        t.path = target.substr(0, q);
        t.query = target.substr(q + 1);
        // Set even when nothing follows the "?", which tells "/a?" from "/a".
        t.has_query = true;
    }
    return t;
}

bool is_tchar(char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // The view ends before the literal's terminator, so a NUL character is refused.
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace brimvale::http
