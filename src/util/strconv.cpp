#include "util/strconv.hpp"

#include <cstdio>
#include <limits>

namespace brimvale::util {

namespace {

// Setting bit 0x20 folds ASCII letters but also alters other characters, '@' for one. Only letters
// can land in a to z, so the comparisons made on the result stay exact.
constexpr char lower(char c) noexcept { return static_cast<char>(c | 0x20); }

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Underscores may only separate digits: never first, last or doubled. A base prefix counts as a
// digit, so "0x_1F" is accepted.
bool underscores_ok(std::string_view s) {
    // Traced: "_1" fails because saw is still '^', "1__2" fails at the second underscore, and "1_"
    // fails at the final return.
    char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
    std::size_t i = 0;
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (is_digit(c) || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

struct ParsedUint {
    std::uint64_t value = 0;
    NumError error = NumError::none;
};

// Unsigned magnitude of `s` (sign already removed). On overflow the result is the largest value of
// `bits` bits with a range error, decided at the digit where it overflows, as callers expect.
ParsedUint parse_uint(std::string_view s, int base, int bits) {
    if (s.empty()) return {0, NumError::syntax};

    const bool base0 = base == 0;
    // The prefix must survive for underscores_ok(): without it "0x_1F" would be checked as "_1F"
    // and rejected.
    const std::string_view whole = s;
    if (base0) {
        base = 10;
        if (s[0] == '0') {
            // The length test keeps a bare "0b" out of this branch; it falls through to octal,
            // where 'b' is no valid digit and gives a syntax error.
            if (s.size() >= 3 && lower(s[1]) == 'b') {
                base = 2;
                s.remove_prefix(2);
            } else if (s.size() >= 3 && lower(s[1]) == 'o') {
                base = 8;
                s.remove_prefix(2);
            } else if (s.size() >= 3 && lower(s[1]) == 'x') {
                base = 16;
                s.remove_prefix(2);
            } else {
                // For "0" alone this leaves an empty string, so the loop is skipped and the result
                // is 0. "08" is a syntax error.
                base = 8;
                s.remove_prefix(1);
            }
        }
    } else if (base < 2 || base > 36) {
        return {0, NumError::syntax};
    }

    const std::uint64_t max_val =
        bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
    // The smallest n whose product with base no longer fits 64 bits; for base 10 it is
    // 1844674407370955162.
    const std::uint64_t cutoff = std::numeric_limits<std::uint64_t>::max() / static_cast<unsigned>(base) + 1;

    bool underscores = false;
    std::uint64_t n = 0;
    for (const char c : s) {
        unsigned d = 0;
        if (c == '_' && base0) {
            underscores = true;
            continue;
        }
        if (is_digit(c)) {
            d = static_cast<unsigned>(c - '0');
        } else if (lower(c) >= 'a' && lower(c) <= 'z') {
            d = static_cast<unsigned>(lower(c) - 'a' + 10);
        } else {
            return {0, NumError::syntax};
        }
        if (d >= static_cast<unsigned>(base)) return {0, NumError::syntax};
        // Returning here leaves later characters unread: with 8 bits "999x" is a range error from
        // the check below, while "99x" is a syntax error.
        if (n >= cutoff) return {max_val, NumError::range};
        n *= static_cast<unsigned>(base);
        const std::uint64_t n1 = n + d;
        // The sum can wrap even when the product fitted, which n1 < n detects; the other test
        // applies the limit for narrower sizes.
        if (n1 < n || n1 > max_val) return {max_val, NumError::range};
        n = n1;
    }
    if (underscores && !underscores_ok(whole)) return {0, NumError::syntax};
    return {n, NumError::none};
}

void append_quoted(std::string& out, std::string_view s) {
    out += '"';
    for (const char ch : s) append_escaped_ascii(out, static_cast<unsigned char>(ch));
    out += '"';
}

}  // namespace

ParsedInt parse_int(std::string_view text, int base, int bits) {
    if (bits == 0) bits = 64;
    if (text.empty() || bits < 1 || bits > 64) return {0, NumError::syntax};

    bool neg = false;
    if (text[0] == '+') {
        text.remove_prefix(1);
    } else if (text[0] == '-') {
        neg = true;
        text.remove_prefix(1);
    }

    const ParsedUint un = parse_uint(text, base, bits);
    if (un.error == NumError::syntax) return {0, NumError::syntax};

    const std::uint64_t cutoff = std::uint64_t{1} << (bits - 1);
    // A magnitude beyond the unsigned range is out of range whatever the sign; for one bit the
    // comparisons below would take the capped magnitude for -1.
    if (un.error == NumError::range) {
        return {neg ? static_cast<std::int64_t>(0 - cutoff) : static_cast<std::int64_t>(cutoff - 1),
                NumError::range};
    }
    if (!neg && un.value >= cutoff) return {static_cast<std::int64_t>(cutoff - 1), NumError::range};
    if (neg && un.value > cutoff) {
        return {static_cast<std::int64_t>(-cutoff), NumError::range};
    }
    // Two's complement negation also covers the most negative value, whose magnitude is `cutoff`.
    const auto v = static_cast<std::int64_t>(neg ? 0 - un.value : un.value);
    return {v, NumError::none};
}

// Matching is exact, so "tRUE", " true" and an empty text give nullopt, which callers must keep
// apart from false.
std::optional<bool> parse_bool(std::string_view text) {
    if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") {
        return true;
    }
    if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") {
        return false;
    }
    return std::nullopt;
}

void append_escaped_ascii(std::string& out, unsigned char c) {
    switch (c) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\a':
            out += "\\a";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\v':
            out += "\\v";
            return;
        default:
            // Bytes from 0x80 up are copied unchanged, so UTF-8 text stays intact; 0x1f becomes
            // \x1f.
            if (c < 0x20 || c == 0x7f) {
                static constexpr char kHex[] = "0123456789abcdef";
                out += "\\x";
                out += kHex[c >> 4];
                out += kHex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
    }
}

std::string num_error_text(std::string_view text, NumError error) {
    std::string out = "parsing ";
    // Quoting escapes line feeds in the input, so the message stays on one line.
    append_quoted(out, text);
    switch (error) {
        case NumError::none:
            break;
        case NumError::syntax:
            out += ": invalid syntax";
            break;
        case NumError::range:
            out += ": value out of range";
            break;
    }
    return out;
}

}  // namespace brimvale::util
