#include "store/sqlstore/rows.hpp"

#include <fmt/format.h>

#include <charconv>

#include "store/errors.hpp"
#include "util/time.hpp"

namespace brimvale::store::sqlstore {

namespace {

// Column lookups of one result, resolved once per result rather than per row.
struct Col {
    const pg::Rows& rows;
    int row;

    bool present(int col) const { return col >= 0 && !rows.is_null(row, col); }

    util::Status text(const char* name, std::string& out) const {
        int c = rows.column(name);
        if (present(c)) out.assign(rows.get(row, c));
        return {};
    }
    util::Status integer(const char* name, std::int64_t& out) const {
        int c = rows.column(name);
        if (!present(c)) return {};
        auto v = rows.get(row, c);
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
        if (ec != std::errc() || p != v.data() + v.size())
            return util::fail(fmt::format("cannot read {:?} of column {} as an integer", v, name));
        return {};
    }
    util::Status real(const char* name, float& out) const {
        int c = rows.column(name);
        if (!present(c)) return {};
        auto v = rows.get(row, c);
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
        if (ec != std::errc() || p != v.data() + v.size())
            return util::fail(fmt::format("cannot read {:?} of column {} as a number", v, name));
        return {};
    }
    util::Status time(const char* name, util::Time& out) const {
        int c = rows.column(name);
        if (!present(c)) return {};
        auto t = util::parse_pg_timestamp(rows.get(row, c));
        if (!t) return util::fail(fmt::format("cannot read {:?} of column {} as a timestamp", rows.get(row, c), name));
        out = *t;
        return {};
    }
    util::Status optTime(const char* name, std::optional<util::Time>& out) const {
        int c = rows.column(name);
        if (!present(c)) return {};
        util::Time t;
        if (auto st = time(name, t); !st) return st;
        out = t;
        return {};
    }
    util::Status bytesArray(const char* name, std::optional<std::vector<std::string>>& out) const {
        int c = rows.column(name);
        if (!present(c)) return {};
        auto arr = pg::decode_bytea_array(rows.get(row, c));
        if (!arr) return util::fail(std::move(arr).error());
        out = std::move(*arr);
        return {};
    }
};


}  // namespace

util::Status readRow(const pg::Rows& rows, int row, models::Watchlist& out) {
    Col c{rows, row};
    if (auto s = c.text("watchlist_id", out.Id); !s) return s;
    if (auto s = c.integer("watchlist_type_id", out.TypeId); !s) return s;
    if (auto s = c.text("realm_id", out.RealmId); !s) return s;
    if (auto s = c.text("name", out.Name); !s) return s;
    if (auto s = c.text("description", out.Description); !s) return s;
    if (auto s = c.real("threshold", out.Threshold); !s) return s;
    if (auto s = c.text("action", out.Action); !s) return s;
    if (auto s = c.time("updated_at", out.UpdatedAt); !s) return s;
    if (auto s = c.integer("protected", out.Protected); !s) return s;
    return c.integer("ttl_days", out.TTLDays);
}

util::Status readRow(const pg::Rows& rows, int row, models::WatchlistEntry& out) {
    Col c{rows, row};
    if (auto s = c.text("watchlist_entry_id", out.Id); !s) return s;
    if (auto s = c.text("watchlist_id", out.WatchlistId); !s) return s;
    if (auto s = c.text("description", out.Description); !s) return s;
    if (auto s = c.bytesArray("entry", out.Entry); !s) return s;
    if (auto s = c.integer("subentry_qty", out.SubentryQty); !s) return s;
    if (auto s = c.optTime("expire_date", out.ExpireDate); !s) return s;
    return c.time("updated_at", out.UpdatedAt);
}

util::Status readRow(const pg::Rows& rows, int row, models::WatchlistType& out) {
    Col c{rows, row};
    if (auto s = c.integer("watchlist_type_id", out.Id); !s) return s;
    if (auto s = c.text("name", out.Name); !s) return s;
    if (auto s = c.text("description", out.Description); !s) return s;
    return c.text("entries_mime_type", out.MimeType);
}

util::Status readRow(const pg::Rows& rows, int row, models::MissAction& out) {
    Col c{rows, row};
    if (auto s = c.text("realm_id", out.RealmId); !s) return s;
    if (auto s = c.integer("watchlist_type_id", out.TypeId); !s) return s;
    if (auto s = c.text("action", out.Action); !s) return s;
    return c.time("updated_at", out.UpdatedAt);
}

util::Error notFoundError(std::source_location where) { return util::Error(kRecordNotFound, where); }

}  // namespace brimvale::store::sqlstore
