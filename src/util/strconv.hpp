#pragma once
// Exact number and flag parsing rules used by the configuration, path and query parameters and
// the permission attributes. Kept free of <expected> so fuzz targets built with clang can use it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::util {

enum class NumError { none, syntax, range };

struct ParsedInt {
    std::int64_t value = 0;  // on range errors: the nearest limit of the bit size
    NumError error = NumError::none;
    bool ok() const noexcept { return error == NumError::none; }
};

// Signed integer of `bits` (8..64) bits with an optional "+" or "-". base 10: digits only.
// base 0: "0x"/"0X" hexadecimal, "0o"/"0O" or a leading "0" octal, "0b"/"0B" binary, otherwise
// decimal, and "_" allowed between digits (and after a base prefix). No blanks anywhere.
ParsedInt parse_int(std::string_view text, int base, int bits);

// Exactly 1 t T TRUE true True / 0 f F FALSE false False.
std::optional<bool> parse_bool(std::string_view text);

// Appends the ASCII character `c` as it stands inside a double-quoted text of log lines and error
// messages: quote and backslash escaped, the C short escapes, other controls as \xNN.
void append_escaped_ascii(std::string& out, unsigned char c);

// The reason text of a failed parse, e.g. `parsing "abc": invalid syntax`,
// `parsing "300": value out of range`.
std::string num_error_text(std::string_view text, NumError error);

}  // namespace brimvale::util
