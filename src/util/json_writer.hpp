#pragma once
// The JSON writer, whose output rules are exact (escapes, shortest floats, RFC 3339 times), and
// the base64 codec of byte strings.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/time.hpp"

namespace brimvale::util::json {

// Appends JSON to `out`. Commas are placed automatically. Strings: quote and backslash escaped,
// \b \f \n \r \t short escapes, other control characters \u00XX, <, >, & as \u003c \u003e \u0026,
// U+2028/U+2029 as \u2028/\u2029, each byte that is not part of valid UTF-8 as \ufffd.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}
    // Indented output for people to read: every member and item on a line of its own, `indent`
    // once per level of nesting, ": " after keys; an empty object or array stays "{}" or "[]".
    // raw() text goes in as it is. `indent` must outlive the writer.
    Writer(std::string& out, std::string_view indent) : out_(out), indent_(indent) {}
    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view k);
    void string(std::string_view s);
    void int64(std::int64_t v);
    void boolean(bool v);
    void null();
    // Shortest text that reads back as the same float; exponent form below 1e-6 and from 1e21
    // ("1e-7", "1e+21"). Returns false, writes nothing and marks the writer failed for a value
    // that is not finite.
    bool float32(float v);
    // Standard base64 with "=" padding, as a JSON string.
    void base64(std::string_view bytes);
    // RFC 3339 text of the time (fraction only where non-zero, its kept offset or "Z"). Returns
    // false, writes nothing and marks the writer failed for a year outside 0..9999.
    bool time(const util::Time& t);
    void raw(std::string_view json);  // an already encoded value
    bool failed() const noexcept { return failed_; }
    void fail() noexcept { failed_ = true; }

private:
    void before_value();
    void end_container(char bracket);
    void newline(std::size_t depth);
    std::string& out_;
    std::string_view indent_;  // empty: compact
    std::vector<bool> first_;  // per open container: nothing written in it yet
    bool after_key_ = false;
    bool failed_ = false;
};

// Members that are left out when they hold nothing: an empty text, a zero number.
inline void opt_string(Writer& w, std::string_view key, std::string_view v) {
    if (v.empty()) return;
    w.key(key);
    w.string(v);
}

inline void opt_int(Writer& w, std::string_view key, std::int64_t v) {
    if (v == 0) return;
    w.key(key);
    w.int64(v);
}

// The shortest decimal digits that read back as the same finite float: the value is
// d1.d2d3... x 10^exp ("7", exp -1 for 0.7f; "0", exp 0 for zero).
struct FloatDigits {
    bool negative = false;
    char digits[16] = {};
    int count = 0;
    int exp = 0;
};
FloatDigits shortest_digits(float v);
// "123456790", "0.0000001", "-0": the digits in fixed notation, zeros filled in.
void append_fixed(std::string& out, const FloatDigits& d);
// "1.2345679e+08", "1e-07": exponent notation with at least two exponent digits.
void append_exponent(std::string& out, const FloatDigits& d);

// Appends `s` as a quoted JSON string with the escapes above.
void escape_string(std::string& out, std::string_view s);

// Appends standard base64 with padding (no quotes).
void append_base64(std::string& out, std::string_view bytes);

// Decodes standard base64 with padding; "\r" and "\n" are skipped. On failure returns nullopt and
// sets `bad_offset` to the offset of the first offending input byte.
std::optional<std::string> decode_base64(std::string_view text, std::size_t* bad_offset = nullptr);

}  // namespace brimvale::util::json
