#pragma once
// Our JSON writer (the output rules are exact) and the request-body reader.
//
// Writing: a Writer appends to one std::string; commas are placed automatically.
//
//     std::string out;
//     util::json::Writer w(out);
//     w.begin_object(); w.key("name"); w.string(name); w.end_object();
//     if (w.failed()) ...  // a value could not be encoded (a non-finite float, a time out of range)
//
// Reading: parse() reads one JSON value from the start of a body into a small DOM that keeps each
// number's own text, then read_object() maps an object onto a record through the record's member
// table, written once per record type:
//
//     static constexpr util::json::Member<MissAction> kMembers[] = {
//         {"realm_id", util::json::member<&MissAction::RealmId>},
//         {"watchlist_type_id", util::json::member<&MissAction::TypeId>},
//         {"action", util::json::member<&MissAction::Action>},
//     };
//     auto doc = util::json::parse(body);
//     if (!doc) return fail(doc.error());
//     return util::json::read_object(*doc, out, kMembers, "MissAction");
//
// Rules of read_object: keys match without regard to ASCII letter case; unknown keys are ignored; a
// later duplicate wins; null leaves a text or number member untouched and resets an optional or a
// list; a null document leaves the whole record untouched (success); anything but an object or
// null fails. Types are strict: text members take JSON strings; int64 members take numbers
// without fraction or exponent that fit 64 bits; float members take any number within single
// precision (rounded from the decimal text); util::Time members take RFC 3339 strings and keep
// the offset. Byte strings (base64) are read with read_base64 in a member's own reader function.
//
// Error texts read like `json: cannot decode string into field "threshold" of type float32`.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/time.hpp"

namespace brimvale::util::json {

// ---------------------------------------------------------------------------------------------
// Writing

// Appends JSON to `out`. Commas are placed automatically. Strings: quote and backslash escaped,
// \b \f \n \r \t short escapes, other control characters \u00XX, <, >, & as \u003c \u003e \u0026,
// U+2028/U+2029 as \u2028/\u2029, each byte that is not part of valid UTF-8 as \ufffd.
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
    std::string& out_;
    std::vector<bool> first_;  // per open container: nothing written in it yet
    bool after_key_ = false;
    bool failed_ = false;
};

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

// ---------------------------------------------------------------------------------------------
// Reading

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
// The whole text must be one JSON value, with nothing but blanks after it (stored records such as
// the session, where trailing bytes mean the record is damaged). An empty text fails with
// "unexpected end of JSON input".
util::Result<Value> parse_exact(std::string_view text);

// Whether an object key names a member whose key is `member_key` (lower-case ASCII), compared
// without regard to letter case the way lenient decoders fold names.
bool key_matches(std::string_view json_key, std::string_view member_key) noexcept;

// The member being decoded, for error texts: a chain of keys, "entries.expire_date".
struct FieldRef {
    const FieldRef* parent = nullptr;
    std::string_view key;
    std::string name() const;
};

// `json: cannot decode <kind> into field "<name>" of type <type>` (numbers show their text).
util::Error type_error(const Value& v, const FieldRef& f, std::string_view type);

// The member readers; each leaves `out` untouched for null.
util::Status read_value(const Value& v, std::string& out, const FieldRef& f);   // JSON string
util::Status read_value(const Value& v, std::int64_t& out, const FieldRef& f);  // integer number
util::Status read_value(const Value& v, float& out, const FieldRef& f);         // any number
util::Status read_value(const Value& v, util::Time& out, const FieldRef& f);    // RFC 3339 string
// A JSON string holding standard base64; `out` gets the decoded bytes.
util::Status read_base64(const Value& v, std::string& out, const FieldRef& f);

template <class T>
util::Status read_value(const Value& v, std::optional<T>& out, const FieldRef& f);
template <class T>
util::Status read_value(const Value& v, std::vector<T>& out, const FieldRef& f);

// An optional member: null resets it, anything else is read into the (created) value.
template <class T>
util::Status read_value(const Value& v, std::optional<T>& out, const FieldRef& f) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    if (!out) out.emplace();
    return read_value(v, *out, f);
}

// A list member: null empties it, an array replaces it element by element.
template <class T>
util::Status read_value(const Value& v, std::vector<T>& out, const FieldRef& f) {
    if (v.is_null()) {
        out.clear();
        return {};
    }
    if (v.kind != Value::Kind::array) return std::unexpected(type_error(v, f, "array"));
    out.clear();
    out.resize(v.items.size());
    for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (auto st = read_value(v.items[i], out[i], f); !st) return st;
    }
    return {};
}

// One row of a record's member table.
template <class Record>
struct Member {
    std::string_view key;  // the JSON key, lower case
    util::Status (*read)(const Value& v, Record& rec, const FieldRef& f);
};

namespace detail {
template <class>
struct member_pointer;
template <class C, class T>
struct member_pointer<T C::*> {
    using record = C;
};
}  // namespace detail

// The reader of a member whose type has a read_value overload (found also by argument-dependent
// lookup, so records can nest).
template <auto M>
util::Status member(const Value& v, typename detail::member_pointer<decltype(M)>::record& rec,
                    const FieldRef& f) {
    return read_value(v, rec.*M, f);
}

// `json: cannot decode <kind> into value of type <type_name>`, or the field form when nested.
util::Error object_type_error(const Value& v, std::string_view type_name, const FieldRef* at);

// Maps an object onto `out` through `members`. `at` is the member holding this object when the
// record is nested (for error texts), nullptr for a whole document.
template <class Record>
util::Status read_object(const Value& v, Record& out, std::span<const Member<Record>> members,
                         std::string_view type_name, const FieldRef* at = nullptr) {
    if (v.is_null()) return {};
    if (v.kind != Value::Kind::object) return std::unexpected(object_type_error(v, type_name, at));
    for (const auto& [key, value] : v.members) {
        for (const auto& m : members) {
            if (!key_matches(key, m.key)) continue;
            FieldRef f{at, m.key};
            if (auto st = m.read(value, out, f); !st) return st;
            break;
        }
    }
    return {};
}

template <class Record, std::size_t N>
util::Status read_object(const Value& v, Record& out, const Member<Record> (&members)[N],
                         std::string_view type_name, const FieldRef* at = nullptr) {
    return read_object(v, out, std::span<const Member<Record>>(members, N), type_name, at);
}

// For stored records whose members are all text (the session record, read on every cookie
// request): `text` must be one JSON value as for parse_exact, and each pair is a key and the string
// it fills, with the rules of read_object. Reads straight from the text, building no document.
util::Status read_string_fields(std::string_view text,
                                std::span<const std::pair<std::string_view, std::string*>> fields,
                                std::string_view type_name = "object");

}  // namespace brimvale::util::json
