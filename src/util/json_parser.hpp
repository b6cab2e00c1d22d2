#pragma once
// The JSON document parser: one value read into a small tree that keeps each number's own text,
// for callers that need the document itself rather than a record.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace brimvale::util::json {

struct Value {
    enum class Kind : std::uint8_t { null, boolean, number, string, array, object };
    Kind kind = Kind::null;
    bool b = false;
    std::string text;                                    // a number's own text, or a string's content
    std::vector<Value> items;                            // array elements
    std::vector<std::pair<std::string, Value>> members;  // object members in document order

    // Defined out of line, where Value is complete: clang checks the special members of
    // pair<string, Value> while that pair is still being defined, and inline ones lead it back to
    // the pair (the fuzz targets are built with clang).
    Value();
    Value(const Value&);
    Value(Value&&) noexcept;
    Value& operator=(const Value&);
    Value& operator=(Value&&) noexcept;
    ~Value();

    bool is_null() const noexcept { return kind == Kind::null; }
};

// "null", "bool", "number", "string", "array", "object".
std::string_view kind_name(Value::Kind k) noexcept;

// Reads one JSON value from the start of `body`; whatever follows it is not looked at. An empty or
// blank body fails with "EOF", a body cut short with "unexpected EOF"; strings with invalid UTF-8
// keep U+FFFD in its place; nesting deeper than 64 levels fails.
util::Result<Value> parse(std::string_view body);
// The whole text must be one JSON value, with nothing but blanks after it (a stored or generated
// text, where trailing bytes mean it is damaged). An empty text fails with
// "unexpected end of JSON input".
util::Result<Value> parse_exact(std::string_view text);

}  // namespace brimvale::util::json
