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
// Reading: decode() maps a body onto a record while it is parsed, through the record's member
// table, written once per record type:
//
//     static constexpr util::json::Member<MissAction> kMembers[] = {
//         {"realm_id", util::json::member<&MissAction::RealmId>},
//         {"watchlist_type_id", util::json::member<&MissAction::TypeId>},
//         {"action", util::json::member<&MissAction::Action>},
//     };
//     return util::json::decode(body, out, kMembers, "MissAction");
//
// No document is built: a member's value goes straight into its field and everything else is
// parsed and dropped, so a body costs the record it fills, not a tree of every value in it.
//
// Rules: one JSON value is read from the start of the body, whatever follows is not looked at; keys
// match without regard to ASCII letter case; unknown keys are ignored; a later duplicate wins; null
// leaves a text or number member untouched and resets an optional or a list; a null document
// leaves the whole record untouched (success); anything but an object or null fails. Types are
// strict: text members take JSON strings; int64 members take numbers without fraction or exponent
// that fit 64 bits; float members take any number within single precision (rounded from the
// decimal text); util::Time members take RFC 3339 strings and keep the offset; base64_member and
// base64_list_member read byte strings. A syntax error anywhere in the value is reported before
// the first member of the wrong type, which is reported before the ones after it. Bounds no
// request of ours comes near refuse a body as they are met: nesting deeper than 64 levels, an
// object of more than kMaxMembers members, an array of more than kMaxItems items, and more than
// kMaxListValues values taken into the record's lists in all.
//
// parse() builds the document instead (a small DOM that keeps each number's own text), for
// callers that need the document itself.
//
// Error texts read like `json: cannot decode string into field "threshold" of type float32`.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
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

// The scalar readers; each leaves `out` untouched for null.
util::Status read_value(const Value& v, std::string& out, const FieldRef& f);   // JSON string
util::Status read_value(const Value& v, std::int64_t& out, const FieldRef& f);  // integer number
util::Status read_value(const Value& v, float& out, const FieldRef& f);         // any number
util::Status read_value(const Value& v, util::Time& out, const FieldRef& f);    // RFC 3339 string
// A JSON string holding standard base64; `out` gets the decoded bytes.
util::Status read_base64(const Value& v, std::string& out, const FieldRef& f);

// `json: cannot decode <kind> into value of type <type_name>`, or the field form when nested.
util::Error object_type_error(const Value& v, std::string_view type_name, const FieldRef* at);

// Bounds of a decoded body (see above).
inline constexpr std::size_t kMaxMembers = 1000;
inline constexpr std::size_t kMaxItems = 10000;
inline constexpr std::size_t kMaxListValues = 5000;

// Where one value of the document goes. decode() hands each value to the target of its place: the
// document's target, a member's, an array item's.
class Target {
public:
    virtual ~Target() = default;
    // A null, boolean, number (its text) or string (decoded) lands here.
    virtual util::Status scalar(Value&& v) = 0;
    // An object or array starts here. By default it is refused as the scalar of that kind would be.
    virtual util::Status open(Value::Kind kind) {
        Value v;
        v.kind = kind;
        return scalar(std::move(v));
    }
    // In the object opened here: the target of a member's value; nullptr ignores the value.
    virtual std::unique_ptr<Target> member(std::string_view) { return nullptr; }
    // In the array opened here: the target of the next item; nullptr ignores the item.
    virtual std::unique_ptr<Target> item() { return nullptr; }
};

// The target of a field of each type. Records add their own overload beside the record, found by
// argument-dependent lookup, so records nest.
std::unique_ptr<Target> target_for(std::string& out, const FieldRef& f);
std::unique_ptr<Target> target_for(std::int64_t& out, const FieldRef& f);
std::unique_ptr<Target> target_for(float& out, const FieldRef& f);
std::unique_ptr<Target> target_for(util::Time& out, const FieldRef& f);
template <class T>
std::unique_ptr<Target> target_for(std::optional<T>& out, const FieldRef& f);
template <class T>
std::unique_ptr<Target> target_for(std::vector<T>& out, const FieldRef& f);

// A scalar field read by its read_value overload.
template <class T>
class ScalarTarget final : public Target {
public:
    ScalarTarget(T& out, const FieldRef& f) : out_(out), f_(f) {}
    util::Status scalar(Value&& v) override {
        if constexpr (std::is_same_v<T, std::string>) {
            if (v.kind == Value::Kind::string) {
                out_ = std::move(v.text);
                return {};
            }
        }
        return read_value(v, out_, f_);
    }

private:
    T& out_;
    FieldRef f_;
};

// An optional field: null resets it, anything else is read into the (created) value.
template <class T>
class OptionalTarget final : public Target {
public:
    OptionalTarget(std::optional<T>& out, const FieldRef& f) : out_(out), f_(f) {}
    util::Status scalar(Value&& v) override {
        if (v.is_null()) {
            out_.reset();
            return {};
        }
        return inner().scalar(std::move(v));
    }
    util::Status open(Value::Kind kind) override { return inner().open(kind); }
    std::unique_ptr<Target> member(std::string_view key) override { return inner().member(key); }
    std::unique_ptr<Target> item() override { return inner().item(); }

private:
    Target& inner() {
        if (!out_) out_.emplace();
        if (!inner_) inner_ = target_for(*out_, f_);
        return *inner_;
    }
    std::optional<T>& out_;
    FieldRef f_;
    std::unique_ptr<Target> inner_;
};

// A list field: null empties it, an array replaces it item by item.
template <class T>
class ListTarget final : public Target {
public:
    ListTarget(std::vector<T>& out, const FieldRef& f) : out_(out), f_(f) {}
    util::Status scalar(Value&& v) override {
        if (v.is_null()) {
            out_.clear();
            return {};
        }
        return std::unexpected(type_error(v, f_, "array"));
    }
    util::Status open(Value::Kind kind) override {
        if (kind != Value::Kind::array) return Target::open(kind);
        out_.clear();
        return {};
    }
    std::unique_ptr<Target> item() override {
        out_.emplace_back();
        return target_for(out_.back(), f_);
    }

private:
    std::vector<T>& out_;
    FieldRef f_;
};

template <class T>
std::unique_ptr<Target> target_for(std::optional<T>& out, const FieldRef& f) {
    return std::make_unique<OptionalTarget<T>>(out, f);
}

template <class T>
std::unique_ptr<Target> target_for(std::vector<T>& out, const FieldRef& f) {
    return std::make_unique<ListTarget<T>>(out, f);
}

// One row of a record's member table: the JSON key (lower case) and the target of its field.
template <class Record>
struct Member {
    std::string_view key;
    std::unique_ptr<Target> (*target)(Record& rec, const FieldRef& f);
};

namespace detail {
template <class>
struct member_pointer;
template <class C, class T>
struct member_pointer<T C::*> {
    using record = C;
};
template <auto M>
using record_of = typename member_pointer<decltype(M)>::record;
}  // namespace detail

// The member of a field whose type has a target_for overload.
template <auto M>
std::unique_ptr<Target> member(detail::record_of<M>& rec, const FieldRef& f) {
    return target_for(rec.*M, f);
}

// A byte string given as one base64 text.
class Base64Target final : public Target {
public:
    Base64Target(std::string& out, const FieldRef& f) : out_(out), f_(f) {}
    util::Status scalar(Value&& v) override { return read_base64(v, out_, f_); }

private:
    std::string& out_;
    FieldRef f_;
};

// A list of byte strings given as an array of base64 texts (null resets it; a null item stays
// empty).
class Base64ListTarget final : public Target {
public:
    Base64ListTarget(std::optional<std::vector<std::string>>& out, const FieldRef& f) : out_(out), f_(f) {}
    util::Status scalar(Value&& v) override;
    util::Status open(Value::Kind kind) override;
    std::unique_ptr<Target> item() override;

private:
    std::optional<std::vector<std::string>>& out_;
    FieldRef f_;
};

template <auto M>
std::unique_ptr<Target> base64_member(detail::record_of<M>& rec, const FieldRef& f) {
    return std::make_unique<Base64Target>(rec.*M, f);
}

template <auto M>
std::unique_ptr<Target> base64_list_member(detail::record_of<M>& rec, const FieldRef& f) {
    return std::make_unique<Base64ListTarget>(rec.*M, f);
}

// A record mapped through its member table. `at` is the member holding it when the record is
// nested (for error texts), nullptr for a whole document.
template <class Record>
class RecordTarget final : public Target {
public:
    RecordTarget(Record& out, std::span<const Member<Record>> members, std::string_view type_name,
                 const FieldRef* at)
        : out_(out), members_(members), type_name_(type_name) {
        if (at) at_ = *at;
    }
    util::Status scalar(Value&& v) override {
        if (v.is_null()) return {};
        return std::unexpected(object_type_error(v, type_name_, where()));
    }
    util::Status open(Value::Kind kind) override {
        if (kind == Value::Kind::object) return {};
        return Target::open(kind);
    }
    std::unique_ptr<Target> member(std::string_view key) override {
        for (const auto& m : members_) {
            if (key_matches(key, m.key)) return m.target(out_, FieldRef{where(), m.key});
        }
        return nullptr;
    }

private:
    const FieldRef* where() const { return at_ ? &*at_ : nullptr; }
    Record& out_;
    std::span<const Member<Record>> members_;
    std::string_view type_name_;
    std::optional<FieldRef> at_;
};

template <class Record, std::size_t N>
std::unique_ptr<Target> record_target(Record& out, const Member<Record> (&members)[N],
                                      std::string_view type_name, const FieldRef* at = nullptr) {
    return std::make_unique<RecordTarget<Record>>(out, std::span<const Member<Record>>(members, N), type_name,
                                                  at);
}

// Reads one body into the document's target. An empty or blank body fails with "EOF", a body cut
// short with "unexpected EOF".
util::Status decode(std::string_view body, std::unique_ptr<Target> root);

// The same, fed the body in pieces as they arrive: the outcome is decode()'s of the whole body
// (error offsets counted from its start), and the body is never held in one piece. Pieces after
// the value is complete, or after it has failed, are not looked at.
class Decoder {
public:
    explicit Decoder(std::unique_ptr<Target> root);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    void feed(std::string_view piece);
    // The body has ended.
    util::Status finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

template <class Record, std::size_t N>
util::Status decode(std::string_view body, Record& out, const Member<Record> (&members)[N],
                    std::string_view type_name) {
    return decode(body, record_target(out, members, type_name));
}

// For stored records whose members are all text (the session record, read on every cookie
// request): `text` must be one JSON value as for parse_exact, and each pair is a key and the string
// it fills, with the rules of read_object. Reads straight from the text, building no document.
util::Status read_string_fields(std::string_view text,
                                std::span<const std::pair<std::string_view, std::string*>> fields,
                                std::string_view type_name = "object");

}  // namespace brimvale::util::json
