#include "store/sqlstore/rows.hpp"

#include <fmt/format.h>

#include <charconv>

#include "store/errors.hpp"
#include "util/time.hpp"

namespace brimvale::store::sqlstore {

namespace {

// A member's column in one result: its name and where it is (-1: the result has no such column),
// and for a column in binary form its type.
struct Column {
    Column(const pg::Rows& rows, const char* name)
        : name(name), index(rows.column(name)), binary(rows.binary(index)), type(rows.type(index)) {}
    const char* name;
    int index;
    bool binary;
    unsigned type;
};

util::Error unreadable(const Column& c, std::string_view as) {
    return util::Error(fmt::format("cannot read column {} (type {}, binary form) as {}", c.name, c.type, as));
}

// The values of one row.
struct Cell {
    const pg::Rows& rows;
    int row;

    bool present(const Column& c) const { return c.index >= 0 && !rows.is_null(row, c.index); }

    util::Status text(const Column& c, std::string& out) const {
        if (!present(c)) return {};
        if (!c.binary) {
            out.assign(rows.get(row, c.index));
            return {};
        }
        auto v = pg::binary_text(c.type, rows.get(row, c.index));
        if (!v) return util::fail(unreadable(c, "a text"));
        out = std::move(*v);
        return {};
    }
    util::Status integer(const Column& c, std::int64_t& out) const {
        if (!present(c)) return {};
        auto v = rows.get(row, c.index);
        if (c.binary) {
            auto n = pg::binary_integer(c.type, v);
            if (!n) return util::fail(unreadable(c, "an integer"));
            out = *n;
            return {};
        }
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
        if (ec != std::errc() || p != v.data() + v.size())
            return util::fail(fmt::format("cannot read {:?} of column {} as an integer", v, c.name));
        return {};
    }
    util::Status real(const Column& c, float& out) const {
        if (!present(c)) return {};
        if (c.binary) return util::fail(unreadable(c, "a number"));
        auto v = rows.get(row, c.index);
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
        if (ec != std::errc() || p != v.data() + v.size())
            return util::fail(fmt::format("cannot read {:?} of column {} as a number", v, c.name));
        return {};
    }
    util::Status time(const Column& c, util::Time& out) const {
        if (!present(c)) return {};
        if (c.binary) {
            auto t = pg::binary_timestamp(c.type, rows.get(row, c.index));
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
    util::Status optTime(const Column& c, std::optional<util::Time>& out) const {
        if (!present(c)) return {};
        util::Time t;
        if (auto st = time(c, t); !st) return st;
        out = t;
        return {};
    }
    util::Status bytesArray(const Column& c, std::optional<std::vector<std::string>>& out) const {
        if (!present(c)) return {};
        auto arr = c.binary ? pg::decode_bytea_array_binary(rows.get(row, c.index))
                            : pg::decode_bytea_array(rows.get(row, c.index));
        if (!arr) return util::fail(std::move(arr).error());
        out = std::move(*arr);
        return {};
    }
};

template <class Record>
struct Columns;

template <>
struct Columns<models::Watchlist> {
    explicit Columns(const pg::Rows& r)
        : id(r, "watchlist_id"),
          type(r, "watchlist_type_id"),
          realm(r, "realm_id"),
          name(r, "name"),
          description(r, "description"),
          threshold(r, "threshold"),
          action(r, "action"),
          updated(r, "updated_at"),
          protect(r, "protected"),
          ttl(r, "ttl_days") {}
    util::Status read(const Cell& c, models::Watchlist& out) const {
        if (auto s = c.text(id, out.Id); !s) return s;
        if (auto s = c.integer(type, out.TypeId); !s) return s;
        if (auto s = c.text(realm, out.RealmId); !s) return s;
        if (auto s = c.text(name, out.Name); !s) return s;
        if (auto s = c.text(description, out.Description); !s) return s;
        if (auto s = c.real(threshold, out.Threshold); !s) return s;
        if (auto s = c.text(action, out.Action); !s) return s;
        if (auto s = c.time(updated, out.UpdatedAt); !s) return s;
        if (auto s = c.integer(protect, out.Protected); !s) return s;
        return c.integer(ttl, out.TTLDays);
    }
    Column id, type, realm, name, description, threshold, action, updated, protect, ttl;
};

template <>
struct Columns<models::WatchlistEntry> {
    explicit Columns(const pg::Rows& r)
        : id(r, "watchlist_entry_id"),
          watchlist(r, "watchlist_id"),
          description(r, "description"),
          entry(r, "entry"),
          qty(r, "subentry_qty"),
          expire(r, "expire_date"),
          updated(r, "updated_at") {}
    util::Status read(const Cell& c, models::WatchlistEntry& out) const {
        if (auto s = c.text(id, out.Id); !s) return s;
        if (auto s = c.text(watchlist, out.WatchlistId); !s) return s;
        if (auto s = c.text(description, out.Description); !s) return s;
        if (auto s = c.bytesArray(entry, out.Entry); !s) return s;
        if (auto s = c.integer(qty, out.SubentryQty); !s) return s;
        if (auto s = c.optTime(expire, out.ExpireDate); !s) return s;
        return c.time(updated, out.UpdatedAt);
    }
    Column id, watchlist, description, entry, qty, expire, updated;
};

template <>
struct Columns<models::WatchlistType> {
    explicit Columns(const pg::Rows& r)
        : id(r, "watchlist_type_id"),
          name(r, "name"),
          description(r, "description"),
          mime(r, "entries_mime_type") {}
    util::Status read(const Cell& c, models::WatchlistType& out) const {
        if (auto s = c.integer(id, out.Id); !s) return s;
        if (auto s = c.text(name, out.Name); !s) return s;
        if (auto s = c.text(description, out.Description); !s) return s;
        return c.text(mime, out.MimeType);
    }
    Column id, name, description, mime;
};

template <>
struct Columns<models::MissAction> {
    explicit Columns(const pg::Rows& r)
        : realm(r, "realm_id"), type(r, "watchlist_type_id"), action(r, "action"), updated(r, "updated_at") {}
    util::Status read(const Cell& c, models::MissAction& out) const {
        if (auto s = c.text(realm, out.RealmId); !s) return s;
        if (auto s = c.integer(type, out.TypeId); !s) return s;
        if (auto s = c.text(action, out.Action); !s) return s;
        return c.time(updated, out.UpdatedAt);
    }
    Column realm, type, action, updated;
};

}  // namespace

template <class Record>
util::Result<std::vector<Record>> readRows(const pg::Rows& rows) {
    const Columns<Record> columns(rows);
    std::vector<Record> out(static_cast<std::size_t>(rows.size()));
    for (int r = 0; r < rows.size(); ++r) {
        if (auto st = columns.read(Cell{rows, r}, out[static_cast<std::size_t>(r)]); !st)
            return util::fail(std::move(st).error());
    }
    return out;
}

template <class Record>
util::Result<Record> readOne(const pg::Rows& rows) {
    if (rows.size() == 0) return util::fail(notFoundError());
    const Columns<Record> columns(rows);
    Record out;
    for (int r = 0; r < rows.size(); ++r) {
        if (auto st = columns.read(Cell{rows, r}, out); !st) return util::fail(std::move(st).error());
    }
    return out;
}

template util::Result<std::vector<models::Watchlist>> readRows(const pg::Rows&);
template util::Result<std::vector<models::WatchlistEntry>> readRows(const pg::Rows&);
template util::Result<std::vector<models::WatchlistType>> readRows(const pg::Rows&);
template util::Result<std::vector<models::MissAction>> readRows(const pg::Rows&);
template util::Result<models::Watchlist> readOne(const pg::Rows&);
template util::Result<models::WatchlistEntry> readOne(const pg::Rows&);
template util::Result<models::MissAction> readOne(const pg::Rows&);

util::Error notFoundError(std::source_location where) {
    return util::Error(kRecordNotFound, where).as(util::ErrorKind::notFound);
}

}  // namespace brimvale::store::sqlstore
