#pragma once
// Blanks around the pieces of header values and settings: the one trim every layer uses.

#include <string_view>

namespace brimvale::util {

// A blank or a tab: HTTP's optional whitespace, and what may stand around the items of a list in
// a setting.
constexpr bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

// `s` without the blanks and tabs at its ends.
constexpr std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace brimvale::util
