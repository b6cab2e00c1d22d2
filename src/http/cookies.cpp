#include "http/cookies.hpp"

#include "http/url.hpp"
#include "util/text.hpp"

namespace brimvale::http {

namespace {

using util::trim;

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_tchar(c)) return false;
    return true;
}

std::optional<std::string_view> cookie_value(std::string_view v) {
    // A lone quote is too short to be a pair, so it stays and is rejected by the loop below.
    if (v.size() > 1 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    for (char c : v) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b > 0x7e || c == '"' || c == ';' || c == '\\') return std::nullopt;
    }
    return v;
}

}  // namespace

std::optional<std::string> find_cookie(const bhttp::fields& headers, std::string_view name) {
    auto [first, last] = headers.equal_range(bhttp::field::cookie);
    for (auto it = first; it != last; ++it) {
        std::string_view line = it->value();
        while (!line.empty()) {
            auto semi = line.find(';');
            // The split ignores quotes: a="x;y" gives the piece a="x, whose leftover quote makes
            // the value malformed.
            auto part = trim(line.substr(0, semi));
            line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
            if (part.empty()) continue;
            auto eq = part.find('=');
            auto cookie_name = trim(part.substr(0, eq));
            if (!is_token(cookie_name) || cookie_name != name) continue;
            auto raw = eq == std::string_view::npos ? std::string_view() : trim(part.substr(eq + 1));
            // With sid=a"b; sid=ok the first value is refused and the search returns ok.
            if (auto value = cookie_value(raw)) return std::string(*value);
        }
    }
    return std::nullopt;
}

std::string decode_query_component(std::string_view text) {
    auto decoded = percent_decode(text, true);
    return decoded ? std::move(*decoded) : std::string();
}

}  // namespace brimvale::http
