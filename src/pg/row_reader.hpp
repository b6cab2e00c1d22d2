#pragma once
// Result rows read into records through their member tables (util/members.hpp): each member with
// a column is matched by exact name to the result column of that name, found once per result;
// columns no member names are ignored, a member whose column the result lacks keeps its value,
// and NULL leaves the member as it is. Values come in text or binary form.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pg/pg.hpp"
#include "util/error.hpp"
#include "util/members.hpp"
#include "util/time.hpp"

namespace brimvale::pg {

// A member's column in one result: where it is (-1: the result has none) and its form.
struct RowColumn {
    RowColumn() = default;
    RowColumn(const Rows& rows, std::string_view name);
    std::string_view name;
    int index = -1;
    bool binary = false;
    unsigned type = 0;
};

// The values of one row. A value that does not read as the member's type fails with the
// column's name and what it held.
struct RowCell {
    const Rows& rows;
    int row;

    bool present(const RowColumn& c) const { return c.index >= 0 && !rows.is_null(row, c.index); }
    util::Status read(const RowColumn& c, std::string& out) const;
    util::Status read(const RowColumn& c, std::int64_t& out) const;
    util::Status read(const RowColumn& c, float& out) const;
    util::Status read(const RowColumn& c, util::Time& out) const;
    util::Status read(const RowColumn& c, std::optional<util::Time>& out) const;
    // A bytea[] column, in its text or binary form.
    util::Status read_bytea_array(const RowColumn& c, std::optional<std::vector<std::string>>& out) const;
};

// How a member of one type (or codec tag) is read from its column.
template <class T>
struct ColumnCodec {
    static util::Status read(const RowCell& cell, const RowColumn& c, T& out) { return cell.read(c, out); }
};

template <>
struct ColumnCodec<util::ByteStrings> {
    static util::Status read(const RowCell& cell, const RowColumn& c,
                             std::optional<std::vector<std::string>>& out) {
        return cell.read_bytea_array(c, out);
    }
};

// Reads the rows of one result into records of a type with a member table.
template <util::Tabled Record>
class RowReader {
public:
    explicit RowReader(const Rows& rows) : rows_(rows) {
        Table::for_each_index([&](auto i) {
            constexpr const auto& m = std::get<i>(table().rows);
            if constexpr (m.has_column()) columns_[i] = RowColumn(rows, m.names.column);
        });
    }

    // Reads row `row` into `out`, member by member in table order; the first value that does not
    // read ends it.
    util::Status read(int row, Record& out) const {
        const RowCell cell{rows_, row};
        util::Status st;
        Table::for_each_index([&](auto i) {
            constexpr const auto& m = std::get<i>(table().rows);
            if constexpr (m.has_column()) {
                if (st)
                    st = ColumnCodec<typename std::decay_t<decltype(m)>::codec>::read(cell, columns_[i],
                                                                                      m.of(out));
            }
        });
        return st;
    }

private:
    static constexpr const auto& table() { return util::members_of<Record>(); }
    using Table = std::decay_t<decltype(util::members_of<Record>())>;

    const Rows& rows_;
    std::array<RowColumn, Table::size> columns_;
};

}  // namespace brimvale::pg
