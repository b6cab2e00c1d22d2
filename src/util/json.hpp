#pragma once
// Our JSON writer (the output rules are exact) and the request-body reader.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::util::json {

// Appends JSON to `out`. Commas are placed automatically. Strings: quote and backslash escaped,
// \b \f \n \r \t short escapes, other control characters \u00XX, <, >, & as \u003c \u003e \u0026,
// U+2028/U+2029 as \u2028/\u2029, invalid UTF-8 as U+FFFD.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}
    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view k);
    void string(std::string_view s);
    void int64(std::int64_t v);
    void boolean(bool v);
    void null();
    // Shortest text that reads back as the same float; exponent form below 1e-6 and from 1e21.
    // Returns false (and writes nothing) for a value that is not finite.
    bool float32(float v);
    void base64(std::string_view bytes);
    void raw(std::string_view json);  // an already encoded value
    bool failed() const noexcept { return failed_; }
    void fail() noexcept { failed_ = true; }

private:
    void before_value();
    std::string& out_;
    std::vector<bool> first_;  // per open container: nothing written in it yet
    bool after_key_ = false;
    bool failed_ = false;
};

void escape_string(std::string& out, std::string_view s);

}  // namespace brimvale::util::json
