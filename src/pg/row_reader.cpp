#include "pg/row_reader.hpp"

#include <fmt/format.h>

#include <charconv>

namespace brimvale::pg {

namespace {
util::Error unreadable(const RowColumn& c, std::string_view as) {
    return util::Error(fmt::format("cannot read column {} (type {}, binary form) as {}", c.name, c.type, as));
}
}  // namespace

RowColumn::RowColumn(const Rows& rows, std::string_view name)
    : name(name), index(rows.column(name)), binary(rows.binary(index)), type(rows.type(index)) {}

util::Status RowCell::read(const RowColumn& c, std::string& out) const {
    if (!present(c)) return {};
    if (!c.binary) {
        out.assign(rows.get(row, c.index));
        return {};
    }
    auto v = binary_text(c.type, rows.get(row, c.index));
    if (!v) return util::fail(unreadable(c, "a text"));
    out = std::move(*v);
    return {};
}

util::Status RowCell::read(const RowColumn& c, std::int64_t& out) const {
    if (!present(c)) return {};
    auto v = rows.get(row, c.index);
    if (c.binary) {
        auto n = binary_integer(c.type, v);
        if (!n) return util::fail(unreadable(c, "an integer"));
        out = *n;
        return {};
    }
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc() || p != v.data() + v.size())
        return util::fail(fmt::format("cannot read {:?} of column {} as an integer", v, c.name));
    return {};
}

util::Status RowCell::read(const RowColumn& c, float& out) const {
    if (!present(c)) return {};
    if (c.binary) return util::fail(unreadable(c, "a number"));
    auto v = rows.get(row, c.index);
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc() || p != v.data() + v.size())
        return util::fail(fmt::format("cannot read {:?} of column {} as a number", v, c.name));
    return {};
}

util::Status RowCell::read(const RowColumn& c, util::Time& out) const {
    if (!present(c)) return {};
    if (c.binary) {
        auto t = binary_timestamp(c.type, rows.get(row, c.index));
        if (!t) return util::fail(unreadable(c, "a timestamp"));
        out = *t;
        return {};
    }
    auto t = util::parse_pg_timestamp(rows.get(row, c.index));
    if (!t)
        return util::fail(
            fmt::format("cannot read {:?} of column {} as a timestamp", rows.get(row, c.index), c.name));
    out = *t;
    return {};
}

util::Status RowCell::read(const RowColumn& c, std::optional<util::Time>& out) const {
    if (!present(c)) return {};
    util::Time t;
    if (auto st = read(c, t); !st) return st;
    out = t;
    return {};
}

util::Status RowCell::read_bytea_array(const RowColumn& c,
                                       std::optional<std::vector<std::string>>& out) const {
    if (!present(c)) return {};
    auto arr = c.binary ? decode_bytea_array_binary(rows.get(row, c.index))
                        : decode_bytea_array(rows.get(row, c.index));
    if (!arr) return util::fail(std::move(arr).error());
    out = std::move(*arr);
    return {};
}

}  // namespace brimvale::pg
