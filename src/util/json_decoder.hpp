#pragma once
// The JSON decoder: a body mapped onto a record while it is parsed, through the record's member
// table, fed whole or in pieces as it arrives. The rules are in util/json.hpp.

#include <cstddef>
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
#include "util/json_parser.hpp"
#include "util/time.hpp"

namespace brimvale::util::json {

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

// What a text is, which decides how much of it is read and what its failures read.
enum class Source : std::uint8_t {
    // A request body: one value from the start, whatever follows is not looked at; an empty or
    // blank text fails with "EOF", a text cut short with "unexpected EOF"; the bounds above refuse
    // it as they are met.
    body,
    // A record we keep and read back (the session another component writes): the whole text is
    // the one value, with nothing but blanks after it, since bytes after it mean the record is
    // damaged; an empty or cut text fails with "unexpected end of JSON input" (parse_exact's
    // rules). A syntax error or trailing bytes are reported before any member of the wrong type.
    // Not a caller's body, so no bound applies: it costs nothing beyond the members taken from it
    // however large it is.
    stored,
};

// Reads one text into the document's target.
util::Status decode(std::string_view text, std::unique_ptr<Target> root, Source source = Source::body);

// A request body fed in pieces as they arrive: the outcome is decode()'s of the whole body (error
// offsets counted from its start), and the body is never held in one piece. Pieces after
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

}  // namespace brimvale::util::json
