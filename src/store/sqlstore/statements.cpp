/*
 * Builds the SQL texts whose shape depends on the input, such as optional filters, the columns to
 * change or the images to keep. Values are never written into the text: it gets numbered
 * placeholders, and the two update builders that take pg::Params bind the values in the same pass.
 * For the others the caller must bind in the order of the numbers.
 */
#include "store/sqlstore/statements.hpp"

#include <fmt/format.h>

#include <iterator>

#include "util/time.hpp"

namespace brimvale::store::sqlstore {

// The realm is always $1. The others are numbered as they are added, so the time is $3 when the
// type is present and $2 when it is not.
std::string listWatchlistsStatement(bool withType, bool withTime) {
    std::string sql = R"(SELECT * FROM "watchlist"  WHERE (realm_id = $1))";
    int n = 1;
    if (withType) sql += fmt::format(" AND (watchlist_type_id = ${})", ++n);
    if (withTime) sql += fmt::format(" AND (updated_at > ${})", ++n);
    return sql;
}

// A count of 3 ends in IN ($1,$2,$3)). PostgreSQL does not accept an empty IN list, so count must
// be at least 1.
std::string entriesOfWatchlistsStatement(std::size_t count) {
    std::string sql = R"(SELECT * FROM "watchlist_entries"  WHERE ("watchlist_id" IN ()";
    for (std::size_t i = 1; i <= count; ++i) {
        if (i > 1) sql += ',';
        sql += fmt::format("${}", i);
    }
    sql += "))";
    return sql;
}

namespace {
// Collects the assignments of a SET clause. n is both the number of columns so far and the last
// placeholder used, so each add must be matched by exactly one bound parameter.
struct SetList {
    std::string sql;
    int n = 0;
    void add(std::string_view column) {
        sql += n == 0 ? " " : ", ";
        sql += fmt::format("\"{}\" = ${}", column, ++n);
    }
};
}  // namespace

std::string updateWatchlistStatement(const models::Watchlist& wl, pg::Params& params) {
    // Column names in ascending byte order; a member is written only when it is not empty.
    SetList set;
    set.sql = R"(UPDATE "watchlist" SET)";
    // The record outlives the statement: its texts are sent from where they are.
    if (!wl.Action.empty()) set.add("action"), params.text_ref(wl.Action);
    if (!wl.Description.empty()) set.add("description"), params.text_ref(wl.Description);
    if (!wl.Name.empty()) set.add("name"), params.text_ref(wl.Name);
    if (wl.Protected != 0) set.add("protected"), params.integer(wl.Protected);
    if (!wl.RealmId.empty()) set.add("realm_id"), params.text(wl.RealmId);
    if (wl.Threshold != 0) set.add("threshold"), params.real(static_cast<double>(wl.Threshold));
    if (wl.TTLDays != 0) set.add("ttl_days"), params.integer(wl.TTLDays);
    if (!wl.UpdatedAt.is_zero()) set.add("updated_at"), params.text(util::format_pg_timestamp(wl.UpdatedAt));
    if (!wl.Id.empty()) set.add("watchlist_id"), params.text(wl.Id);
    if (wl.TypeId != 0) set.add("watchlist_type_id"), params.integer(wl.TypeId);
    // The keys are bound again after the SET values. With only Name, RealmId and Id filled, SET
    // uses $1 to $3 and WHERE uses $4 and $5.
    set.sql += fmt::format("  WHERE (realm_id = ${} AND watchlist_id = ${})", set.n + 1, set.n + 2);
    params.text(wl.RealmId);
    params.text(wl.Id);
    return set.sql;
}

std::string updateEntryStatement(const models::WatchlistEntry& e, pg::Params& params) {
    SetList set;
    set.sql = R"(UPDATE "watchlist_entries" SET)";
    if (!e.Description.empty()) set.add("description"), params.text(e.Description);
    // An Entry that is present but empty is still written; only a missing one leaves the stored
    // array alone.
    if (e.Entry) set.add("entry"), params.text(pg::encode_bytea_array(*e.Entry));
    if (e.ExpireDate) set.add("expire_date"), params.text(util::format_pg_timestamp(*e.ExpireDate));
    if (!e.UpdatedAt.is_zero()) set.add("updated_at"), params.text(util::format_pg_timestamp(e.UpdatedAt));
    if (!e.Id.empty()) set.add("watchlist_entry_id"), params.text(e.Id);
    if (!e.WatchlistId.empty()) set.add("watchlist_id"), params.text(e.WatchlistId);
    set.sql += fmt::format("  WHERE (watchlist_id = ${} AND watchlist_entry_id = ${})", set.n + 1, set.n + 2);
    params.text(e.WatchlistId);
    params.text(e.Id);
    return set.sql;
}

// Works out how many images remain and the SQL that selects them. An empty expression means that
// nothing was asked to be deleted. For qty 3 and positions {2, 2, 9} the second 2 and the 9 are
// skipped, the count is 2 and the expression is entry[1:1]||entry[3:3].
KeptImages keptImages(std::int64_t qty, const std::vector<std::int64_t>& deletePositions) {
    KeptImages kept;
    kept.count = qty > 0 ? qty : 0;
    if (deletePositions.empty()) return kept;
    // One mark per stored position: linear in the images plus the delete list, however long
    // either is. Positions outside 1..qty and repeats mark nothing new.
    std::vector<bool> gone(static_cast<std::size_t>(kept.count) + 1, false);
    for (const std::int64_t p : deletePositions) {
        // The range test must come first, as it keeps the lookup inside the marks.
        if (p < 1 || p > qty || gone[static_cast<std::size_t>(p)]) continue;
        gone[static_cast<std::size_t>(p)] = true;
        --kept.count;
    }
    auto out = std::back_inserter(kept.expression);
    for (std::int64_t i = 1; i <= qty; ++i) {
        if (gone[static_cast<std::size_t>(i)]) continue;
        if (!kept.expression.empty()) kept.expression += "||";
        // A slice of one element is still an array, so the pieces can be joined with ||.
        fmt::format_to(out, "entry[{}:{}]", i, i);
    }
    // Everything was deleted. This slice lies before the first element and gives an empty array,
    // whereas an empty expression would mean no change.
    if (kept.expression.empty()) kept.expression = "entry[0:0]";
    return kept;
}

std::string keptImagesExpression(std::int64_t qty, const std::vector<std::int64_t>& deletePositions) {
    return keptImages(qty, deletePositions).expression;
}

// Description is $1; the images take $2 if present, then come the expiry and the two keys. Without
// images the expiry is $2 and the keys are $3 and $4.
std::string updateExStatement(const std::string& entryExpr, bool withImages) {
    std::string sql = R"(UPDATE "watchlist_entries" SET "description" = $1)";
    int n = 1;
    if (withImages) {
        // With nothing deleted the new images are appended to the whole column, as in entry || $2.
        sql += fmt::format(R"(, "entry" = {}|| ${})", entryExpr.empty() ? "entry " : entryExpr, ++n);
    } else if (!entryExpr.empty()) {
        sql += fmt::format(R"(, "entry" = {})", entryExpr);
    }
    sql += fmt::format(R"(, "expire_date" = ${})", ++n);
    sql += fmt::format("  WHERE (watchlist_id = ${} AND watchlist_entry_id = ${})", n + 1, n + 2);
    return sql;
}

}  // namespace brimvale::store::sqlstore
