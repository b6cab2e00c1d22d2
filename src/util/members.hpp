#pragma once
// Member tables: a record lists its members once, each with the names its forms give it (the field
// name a log rendering prints, the JSON key, the column) and how it travels in JSON. The JSON
// writer and reader (util/json_members.hpp), the "%+v" rendering (models/format.hpp) and the row
// reader (pg/row_reader.hpp) are derived from the table, so a new column is one new row.
//
//     inline constexpr auto kMissActionMembers = util::members<MissAction>(
//         {.type = "MissAction", .by_pointer = true},
//         util::field(&MissAction::RealmId, {.name = "RealmId", .key = "realm_id", .column = "realm_id"}),
//         util::field(&MissAction::UpdatedAt,
//                     {.name = "UpdatedAt", .column = "updated_at", .wire = util::Wire::none}));
//     constexpr const auto& member_table(const MissAction*) { return kMissActionMembers; }
//
// How a member's value is written, read and shown follows from its type (text, int64, float,
// time, optional, list, a record with a table of its own); a member whose type alone does not say
// it names a codec tag instead (ByteStrings).

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace brimvale::util {

// How a member travels in JSON.
enum class Wire : std::uint8_t {
    omitEmpty,  // left out when empty: "", 0, an absent optional, an empty list
    always,     // always written; an absent optional as null
    none,       // not on the wire: never written, never read
};

// Codec tag: a list of byte strings (std::optional<std::vector<std::string>>, a bytea[] column).
// Standard base64 texts in JSON, the bytes' values in a log rendering ("[97 98]").
struct ByteStrings {};

// The names of one member in each form; an empty key or column means the form has none.
struct MemberNames {
    std::string_view name = {};    // the field name, as a log rendering prints it
    std::string_view key = {};     // JSON key, lower case (matched without regard to case)
    std::string_view column = {};  // result column
    Wire wire = Wire::omitEmpty;
};

// One row of a member table. `Codec` is the value type itself or a codec tag.
template <class Record, class T, class Codec = T>
struct Member {
    using record_type = Record;
    using value_type = T;
    using codec = Codec;

    T Record::*field;
    MemberNames names;

    constexpr const T& of(const Record& r) const { return r.*field; }
    constexpr T& of(Record& r) const { return r.*field; }
    constexpr bool on_wire() const { return names.wire != Wire::none && !names.key.empty(); }
    constexpr bool has_column() const { return !names.column.empty(); }
};

template <class Codec, class Record, class T>
constexpr Member<Record, T, Codec> field(T Record::*f, MemberNames names) {
    return {f, names};
}
template <class Record, class T>
constexpr Member<Record, T> field(T Record::*f, MemberNames names) {
    return {f, names};
}

// What a table says of the record as a whole.
struct RecordNames {
    std::string_view type = {};  // its type name, as decoding errors give it
    bool by_pointer = false;     // its log rendering is that of a pointer: "&{...}"
};

template <class Record, class... Ms>
struct Members {
    using record_type = Record;
    static constexpr std::size_t size = sizeof...(Ms);

    RecordNames names;
    std::tuple<Ms...> rows;

    // Calls f(row) for each row in order.
    template <class F>
    constexpr void for_each(F&& f) const {
        std::apply([&](const auto&... m) { (f(m), ...); }, rows);
    }
    // Calls f(std::integral_constant<std::size_t, I>{}) for each row index I in order, for code
    // that needs a row as a constant (std::get<I>(table.rows) of a constexpr table).
    template <class F>
    static constexpr void for_each_index(F&& f) {
        for_each_index(f, std::index_sequence_for<Ms...>{});
    }
    // How many rows satisfy pred(row).
    template <class Pred>
    constexpr std::size_t count(Pred pred) const {
        std::size_t n = 0;
        for_each([&](const auto& m) { n += pred(m) ? 1 : 0; });
        return n;
    }

private:
    template <class F, std::size_t... I>
    static constexpr void for_each_index(F& f, std::index_sequence<I...>) {
        (f(std::integral_constant<std::size_t, I>{}), ...);
    }
};

template <class Record, class... Ms>
constexpr Members<Record, Ms...> members(RecordNames names, Ms... rows) {
    static_assert((std::is_same_v<typename Ms::record_type, Record> && ...), "a row of another record");
    return {names, std::tuple<Ms...>(rows...)};
}

// A record with a member table names it in a function found beside it by argument-dependent
// lookup: `constexpr const auto& member_table(const Watchlist*) { return kWatchlistMembers; }`.
// Its JSON, log rendering and row reader then come with the table.
template <class Record>
concept Tabled = requires {
    member_table(static_cast<const Record*>(nullptr));
};

template <Tabled Record>
constexpr const auto& members_of() {
    return member_table(static_cast<const Record*>(nullptr));
}

// Where the member with column `column` is in a table (its size when no member has it).
template <class Table>
constexpr std::size_t column_index(const Table& table, std::string_view column) {
    std::size_t i = 0;
    std::size_t found = Table::size;
    table.for_each([&](const auto& m) {
        if (found == Table::size && m.has_column() && m.names.column == column) found = i;
        ++i;
    });
    return found;
}

// A record made from another, each of its members with a column copied from the member of `from`
// with the same column (a record's insert form from the record).
template <Tabled To, Tabled From>
To copy_columns(const From& from) {
    constexpr const auto& to_table = members_of<To>();
    constexpr const auto& from_table = members_of<From>();
    using FromTable = std::decay_t<decltype(from_table)>;
    To out{};
    std::decay_t<decltype(to_table)>::for_each_index([&](auto i) {
        constexpr const auto& m = std::get<i>(to_table.rows);
        if constexpr (m.has_column()) {
            constexpr std::size_t j = column_index(from_table, m.names.column);
            static_assert(j < FromTable::size, "the source record has no member of that column");
            m.of(out) = std::get<j>(from_table.rows).of(from);
        }
    });
    return out;
}

}  // namespace brimvale::util
