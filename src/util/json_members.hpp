#pragma once
// JSON of a record from its member table (util/members.hpp): writing its members in table order
// with their omission rules, and the table of targets that decode() reads a body through. A
// record with a table gets write_json, json_target, target_for and read_json from here; the
// record's namespace names them (`using util::json::write_json;`) so that they are found beside it.

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/members.hpp"

namespace brimvale::util::json {

template <util::Tabled Record>
void write_json(Writer& w, const Record& v);
// The target that decodes a body into `out` (a whole document).
template <util::Tabled Record>
std::unique_ptr<Target> json_target(Record& out);
// The same for a record held by the member `f` of another.
template <util::Tabled Record>
std::unique_ptr<Target> target_for(Record& out, const FieldRef& f);
// Decodes a request body into `out`. Errors describe the decoding failure.
template <util::Tabled Record>
util::Status read_json(std::string_view body, Record& out);

// Read through the type's target_for overload (a record's reads its members through its table).
template <class T>
struct ReadByTarget {
    static std::unique_ptr<Target> target(T& v, const FieldRef& f) { return target_for(v, f); }
};

// How a member of one type (or codec tag) is tested for emptiness, written and read. A type
// without a specialisation is a record with a member table of its own, so records nest.
template <class T>
struct Codec : ReadByTarget<T> {
    static void write(Writer& w, const T& v) { write_json(w, v); }
};

template <>
struct Codec<std::string> : ReadByTarget<std::string> {
    static bool empty(const std::string& v) { return v.empty(); }
    static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<std::int64_t> : ReadByTarget<std::int64_t> {
    static bool empty(std::int64_t v) { return v == 0; }
    static void write(Writer& w, std::int64_t v) { w.int64(v); }
};

template <>
struct Codec<float> : ReadByTarget<float> {
    // NaN is not 0, so it reaches the writer, which refuses it.
    static bool empty(float v) { return v == 0; }
    static void write(Writer& w, float v) { w.float32(v); }
};

template <>
struct Codec<util::Time> : ReadByTarget<util::Time> {
    static bool empty(const util::Time& v) { return v.is_zero(); }
    static void write(Writer& w, const util::Time& v) { w.time(v); }
};

// Absent is empty, and written as null where the member is always written.
template <class T>
struct Codec<std::optional<T>> : ReadByTarget<std::optional<T>> {
    static bool empty(const std::optional<T>& v) { return !v; }
    static void write(Writer& w, const std::optional<T>& v) {
        if (!v) {
            w.null();
            return;
        }
        Codec<T>::write(w, *v);
    }
};

template <class T>
struct Codec<std::vector<T>> : ReadByTarget<std::vector<T>> {
    static bool empty(const std::vector<T>& v) { return v.empty(); }
    static void write(Writer& w, const std::vector<T>& v) {
        w.begin_array();
        for (const auto& item : v) Codec<T>::write(w, item);
        w.end_array();
    }
};

// Byte strings as base64 texts: an absent list and an empty one are both empty.
template <>
struct Codec<ByteStrings> {
    using value_type = std::optional<std::vector<std::string>>;
    static bool empty(const value_type& v) { return !v || v->empty(); }
    static void write(Writer& w, const value_type& v) {
        w.begin_array();
        if (v)
            for (const auto& bytes : *v) w.base64(bytes);
        w.end_array();
    }
    static std::unique_ptr<Target> target(value_type& v, const FieldRef& f) {
        return std::make_unique<Base64ListTarget>(v, f);
    }
};

template <class M>
using CodecOf = Codec<typename M::codec>;

// The record as a JSON object: its members on the wire in table order, each left out when it is
// empty unless it is always written.
template <class Record, class... Ms>
void write_members(Writer& w, const Record& r, const util::Members<Record, Ms...>& table) {
    w.begin_object();
    table.for_each([&](const auto& m) {
        if (!m.on_wire()) return;
        using C = CodecOf<std::decay_t<decltype(m)>>;
        const auto& v = m.of(r);
        if (m.names.wire == util::Wire::omitEmpty && C::empty(v)) return;
        w.key(m.names.key);
        C::write(w, v);
    });
    w.end_object();
}

namespace detail {
template <const auto& Table, std::size_t I>
std::unique_ptr<Target> member_target(typename std::decay_t<decltype(Table)>::record_type& r,
                                      const FieldRef& f) {
    constexpr const auto& m = std::get<I>(Table.rows);
    return CodecOf<std::decay_t<decltype(m)>>::target(m.of(r), f);
}

template <const auto& Table>
struct ReadTable {
    using Record = typename std::decay_t<decltype(Table)>::record_type;
    static constexpr std::size_t size = Table.count([](const auto& m) { return m.on_wire(); });

    static constexpr std::array<Member<Record>, size> make() {
        std::array<Member<Record>, size> out{};
        std::size_t k = 0;
        Table.for_each_index([&](auto i) {
            if (std::get<i>(Table.rows).on_wire())
                out[k++] = {std::get<i>(Table.rows).names.key, &member_target<Table, i>};
        });
        return out;
    }
    static constexpr std::array<Member<Record>, size> rows = make();
};
}  // namespace detail

// The target that decodes a body into `out` through the table's members on the wire. `at` is the
// member holding the record when it is nested (for error texts), nullptr for a whole document.
template <const auto& Table>
std::unique_ptr<Target> members_target(typename std::decay_t<decltype(Table)>::record_type& out,
                                       const FieldRef* at = nullptr) {
    using R = detail::ReadTable<Table>;
    return std::make_unique<RecordTarget<typename R::Record>>(
        out, std::span<const Member<typename R::Record>>(R::rows), Table.names.type, at);
}

template <util::Tabled Record>
void write_json(Writer& w, const Record& v) {
    write_members(w, v, util::members_of<Record>());
}

template <util::Tabled Record>
std::unique_ptr<Target> json_target(Record& out) {
    return members_target<util::members_of<Record>()>(out);
}

template <util::Tabled Record>
std::unique_ptr<Target> target_for(Record& out, const FieldRef& f) {
    return members_target<util::members_of<Record>()>(out, &f);
}

template <util::Tabled Record>
util::Status read_json(std::string_view body, Record& out) {
    return decode(body, json_target(out));
}

}  // namespace brimvale::util::json
