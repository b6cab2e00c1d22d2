/*
 * Inserts, lists, reads, changes and deletes rows of the watchlist_entries table, as coroutines
 * over PostgreSQL. Reads go straight to the store's pool, while writes run inside pg::transaction,
 * through inTransaction or with a lambda of their own. Parameters are bound by position, so the
 * order of the calls on pg::Params must follow the $n of the statement they go with. insertEntry
 * and inTransaction return errors as they got them, and the members that call them pass these to
 * storeError with a short text naming the operation.
 */
#include "store/sqlstore/entries.hpp"

#include <fmt/format.h>

#include "store/sqlstore/rows.hpp"
#include "store/sqlstore/statements.hpp"
#include "util/time.hpp"

namespace brimvale::store::sqlstore {

namespace sql {
// Leaves the key column out, so the database default fills it and RETURNING brings the new key
// back.
constexpr std::string_view insert =
    R"(INSERT INTO "watchlist_entries" ("watchlist_id","description","entry","expire_date") VALUES ($1,$2,$3,$4) RETURNING "watchlist_entries"."watchlist_entry_id")";
// Here the key is $1 and the other four values move up by one place.
constexpr std::string_view insertWithId =
    R"(INSERT INTO "watchlist_entries" ("watchlist_entry_id","watchlist_id","description","entry","expire_date") VALUES ($1,$2,$3,$4,$5) RETURNING "watchlist_entries"."watchlist_entry_id")";
// Indexed by the expiry filter. An entry without an expire_date never expires: a comparison with
// NULL is not true, so the first statement has to ask for NULL and the second leaves such rows out
// by itself. An entry whose date equals the current time already counts as expired. The clock is
// converted to a UTC timestamp without zone before the comparison.
constexpr std::string_view list[3] = {
    R"(SELECT * FROM "watchlist_entries"  WHERE (watchlist_id = $1) AND (expire_date IS NULL OR expire_date > now() AT TIME ZONE 'UTC'))",
    R"(SELECT * FROM "watchlist_entries"  WHERE (watchlist_id = $1) AND (expire_date <= now() AT TIME ZONE 'UTC'))",
    R"(SELECT * FROM "watchlist_entries"  WHERE (watchlist_id = $1))",
};
// Both keys must match, so an entry asked for under another watchlist gives no row.
constexpr std::string_view get =
    R"(SELECT * FROM "watchlist_entries"  WHERE (watchlist_id = $1 AND watchlist_entry_id = $2))";
// The entry key is $1 here and the watchlist key $2, the reverse of the read statements.
constexpr std::string_view remove =
    R"(DELETE FROM "watchlist_entries"  WHERE "watchlist_entries"."watchlist_entry_id" = $1 AND ((watchlist_id = $2)))";
// Same three filters, but with the number of images in place of the images, so their bytes never
// leave the server. array_length gives NULL for an empty array as well as for a NULL one.
constexpr std::string_view listHeaders[3] = {
    R"(SELECT watchlist_entry_id, watchlist_id, description, expire_date, updated_at, array_length(entry, 1) as subentry_qty FROM "watchlist_entries"  WHERE (watchlist_id = $1) AND (expire_date IS NULL OR expire_date > now() AT TIME ZONE 'UTC'))",
    R"(SELECT watchlist_entry_id, watchlist_id, description, expire_date, updated_at, array_length(entry, 1) as subentry_qty FROM "watchlist_entries"  WHERE (watchlist_id = $1) AND (expire_date <= now() AT TIME ZONE 'UTC'))",
    R"(SELECT watchlist_entry_id, watchlist_id, description, expire_date, updated_at, array_length(entry, 1) as subentry_qty FROM "watchlist_entries"  WHERE (watchlist_id = $1))",
};
// Does not select the two keys; GetHeader fills them in from its arguments.
constexpr std::string_view getHeader =
    R"(SELECT description, expire_date, updated_at, array_length(entry, 1) as subentry_qty FROM "watchlist_entries"  WHERE (watchlist_id = $1 AND watchlist_entry_id = $2))";
// Inside the UpdateEx transaction the count locks the row, so the kept-images expression built
// from it applies to the very array it was counted on, whatever runs concurrently.
constexpr std::string_view subentryCount =
    R"(SELECT cardinality(entry) as qty FROM "watchlist_entries"  WHERE (watchlist_id = $1 AND watchlist_entry_id = $2) FOR UPDATE)";
}  // namespace sql

namespace {
// Binds exactly one parameter in either case, so the placeholders after it keep their numbers.
void addExpiry(pg::Params& p, const std::optional<util::Time>& t) {
    if (t)
        p.text(util::format_pg_timestamp(*t));
    else
        p.null();
}

// Runs one statement in its own transaction and drops its rows, so a change that matches no row
// still ends in success. The statement and the parameters are only referred to: the caller keeps
// them alive until the await is over.
asio::awaitable<util::Status> inTransaction(Store& store, pg::Claim claim, std::string_view stmt,
                                            const pg::Params& params) {
    co_return co_await pg::transaction<void>(store.pool(), claim,
                                             [&](pg::Lease& lease) -> asio::awaitable<util::Status> {
                                                 auto rows = co_await lease.query(stmt, params);
                                                 if (!rows) co_return util::fail(std::move(rows).error());
                                                 co_return util::Status{};
                                             });
}

// Keeps the index inside the three-element statement arrays. Any other value falls back to 0, not
// to the nearest end: both -1 and 7 list the entries that have not expired.
int clampFilter(int f) { return f < 0 || f > 2 ? 0 : f; }
}  // namespace

asio::awaitable<util::Status> insertEntry(pg::Lease& lease, models::WatchlistEntry& e) {
    // Only the stored columns an insert writes.
    const models::WLEntry4Store s{e.Id, e.WatchlistId, e.Description, e.Entry, e.ExpireDate};
    pg::Params params;
    // The same test picks the statement below, and the two must agree: with an Id five parameters
    // go to insertWithId, without one four go to insert.
    if (!s.Id.empty()) params.text(s.Id);
    params.text(s.WatchlistId).text(s.Description);
    // An entry without an image array is stored with NULL, which UpdateEx later refuses to change.
    if (s.Entry)
        params.binary(pg::encode_bytea_array_binary(*s.Entry));
    else
        params.null();
    addExpiry(params, s.ExpireDate);
    auto rows = co_await lease.query(s.Id.empty() ? sql::insert : sql::insertWithId, params);
    if (!rows) co_return util::fail(std::move(rows).error());
    // Without a returned row there is no key to give back, so this counts as a failure even though
    // the query itself succeeded.
    if (rows->size() < 1) co_return util::fail("insert returned no key");
    e.Id.assign(rows->get(0, 0));
    co_return util::Status{};
}

// wle.Id is set inside the transaction, before its outcome is known, so the caller should rely on
// it only when this returns success.
asio::awaitable<util::Status> WatchlistEntries::New(models::WatchlistEntry& wle) {
    auto done = co_await pg::transaction<void>(store_.pool(), claim_,
                                               [&](pg::Lease& lease) -> asio::awaitable<util::Status> {
                                                   co_return co_await insertEntry(lease, wle);
                                               });
    if (!done) co_return util::fail(storeError(store_, std::move(done).error(), "create new watchlist entry"));
    co_return util::Status{};
}

namespace {
// Shared by List and ListHeaders, whose statements both take the watchlist key as their only
// parameter. No rows give an empty list, not an error.
asio::awaitable<util::Result<std::vector<models::WatchlistEntry>>> readEntries(Store& store, pg::Claim claim,
                                                                               std::string_view stmt,
                                                                               std::string wlid,
                                                                               const char* ctx) {
    pg::Params params;
    params.text(std::move(wlid));
    auto rows = co_await store.pool().query(stmt, params, claim);
    if (!rows) co_return util::fail(storeError(store, std::move(rows).error(), ctx));
    std::vector<models::WatchlistEntry> list;
    list.reserve(rows->size());
    for (int r = 0; r < rows->size(); ++r) {
        models::WatchlistEntry e;
        // One unreadable row fails the whole read; the rows collected so far are discarded.
        if (auto st = readRow(*rows, r, e); !st) co_return util::fail(storeError(store, std::move(st).error(), ctx));
        list.push_back(std::move(e));
    }
    co_return list;
}
}  // namespace

asio::awaitable<util::Result<std::vector<models::WatchlistEntry>>> WatchlistEntries::List(std::string wlid,
                                                                                         int expFilter) {
    co_return co_await readEntries(store_, claim_, sql::list[clampFilter(expFilter)], std::move(wlid),
                                   "list watchlist entries");
}

// The records come back with SubentryQty in place of Entry, because the header statements select
// no image column.
asio::awaitable<util::Result<std::vector<models::WatchlistEntry>>> WatchlistEntries::ListHeaders(std::string wlid,
                                                                                                int expFilter) {
    co_return co_await readEntries(store_, claim_, sql::listHeaders[clampFilter(expFilter)], std::move(wlid),
                                   "list watchlist entry headers");
}

asio::awaitable<util::Result<models::WatchlistEntry>> WatchlistEntries::Get(std::string id, std::string wlid) {
    pg::Params params;
    // The watchlist key is $1 although it is the second argument; swapping the two would simply
    // find nothing.
    params.text(std::move(wlid)).text(std::move(id));
    auto rows = co_await store_.pool().query(sql::get, params, claim_);
    if (!rows) co_return util::fail(storeError(store_, std::move(rows).error(), "get watchlist entry"));
    // Has to come before the loop, which would otherwise run zero times and return an empty entry
    // as a success.
    if (rows->size() == 0) co_return util::fail(storeError(store_, notFoundError(), "get watchlist entry"));
    models::WatchlistEntry e;
    for (int r = 0; r < rows->size(); ++r) {
        if (auto st = readRow(*rows, r, e); !st)
            co_return util::fail(storeError(store_, std::move(st).error(), "get watchlist entry"));
    }
    co_return e;
}

// Writes only the members that are filled. A missing ExpireDate therefore leaves the stored date
// alone, whereas UpdateEx sets it to NULL.
asio::awaitable<util::Status> WatchlistEntries::Update(const models::WatchlistEntry& wle) {
    pg::Params params;
    // The statement builder fills params while it writes the text, so both come from the same pass
    // and belong together.
    const std::string stmt = updateEntryStatement(wle, params);
    auto done = co_await inTransaction(store_, claim_, stmt, params);
    if (!done) co_return util::fail(storeError(store_, std::move(done).error(), "update watchlist entry"));
    co_return util::Status{};
}

asio::awaitable<util::Status> WatchlistEntries::Delete(std::string id, std::string wlid) {
    // Refused before a connection is used, and returned directly without passing through
    // storeError.
    if (id.empty() || wlid.empty()) co_return util::fail("Empty watchlistId and/or entryId not allowed for delete");
    pg::Params params;
    params.text(std::move(id)).text(std::move(wlid));
    auto done = co_await inTransaction(store_, claim_, sql::remove, params);
    if (!done) co_return util::fail(storeError(store_, std::move(done).error(), "delete watchlist entry"));
    co_return util::Status{};
}

asio::awaitable<util::Result<models::WatchlistEntry>> WatchlistEntries::GetHeader(std::string id, std::string wlid) {
    pg::Params params;
    // Copied, not moved, because both keys are needed again for the returned record.
    params.text(wlid).text(id);
    auto rows = co_await store_.pool().query(sql::getHeader, params, claim_);
    if (!rows) co_return util::fail(storeError(store_, std::move(rows).error(), "get watchlist entry header"));
    if (rows->size() == 0) co_return util::fail(storeError(store_, notFoundError(), "get watchlist entry header"));
    models::WatchlistEntry e;
    for (int r = 0; r < rows->size(); ++r) {
        if (auto st = readRow(*rows, r, e); !st)
            co_return util::fail(storeError(store_, std::move(st).error(), "get watchlist entry header"));
    }
    e.Id = std::move(id);
    e.WatchlistId = std::move(wlid);
    co_return e;
}

// Tells three outcomes apart: an error when the entry does not exist, an empty value when the
// entry has no image at that position, and otherwise the image bytes.
asio::awaitable<util::Result<pg::SharedValue>> WatchlistEntries::GetSubEntry(std::string id, std::string wlid,
                                                                             std::int64_t num) {
    pg::Params params;
    params.text(std::move(wlid)).text(std::move(id));
    // num counts from 0 while PostgreSQL arrays count from 1 by default, so num 0 reads entry[1]
    // and num 4 reads entry[5].
    const std::string stmt = fmt::format(
        R"(SELECT entry[{}] FROM "watchlist_entries"  WHERE (watchlist_id = $1 AND watchlist_entry_id = $2))", num + 1);
    // The image comes back in binary form: no hex text for the server to write or for us to read.
    auto rows = co_await store_.pool().query_binary(stmt, params, claim_);
    if (!rows) co_return util::fail(storeError(store_, std::move(rows).error(), "get subentry"));
    if (rows->size() == 0) co_return util::fail(storeError(store_, notFoundError(), "get subentry"));
    // A subscript outside the array yields NULL in PostgreSQL, not an error, so a position past
    // the end arrives here.
    if (rows->columns() < 1 || rows->is_null(0, 0)) co_return pg::SharedValue{};
    // The rows move to shared ownership first and the view is taken from there afterwards. The
    // bytes then point into memory that the returned value itself keeps alive.
    auto result = std::make_shared<const pg::Rows>(std::move(*rows));
    const std::string_view bytes = result->get(0, 0);
    co_return pg::SharedValue{std::move(result), bytes};
}

// Locks and counts the images, builds an expression for those to keep, then writes everything in
// one UPDATE. Positions in del count from 1, unlike num in GetSubEntry. With four stored images,
// del {2} and one new image, the array becomes entry[1:1]||entry[3:3]||entry[4:4]|| $2, the expiry
// is $3 and the keys are $4 and $5.
asio::awaitable<util::Status> WatchlistEntries::UpdateEx(const models::WatchlistEntry& wle,
                                                          std::vector<std::int64_t> del) {
    // Decides both whether the images are bound and whether the statement has a placeholder for
    // them. An empty vector counts as no new images.
    const bool withImages = wle.Entry && !wle.Entry->empty();
    // Captured by reference and overwritten in the lambda, so the context given to storeError
    // names the step that failed.
    const char* failedStep = "updateEx entry";
    auto done = co_await pg::transaction<void>(
        store_.pool(), claim_, [&](pg::Lease& lease) -> asio::awaitable<util::Status> {
            pg::Params keys;
            keys.text(wle.WatchlistId).text(wle.Id);
            auto count = co_await lease.query(sql::subentryCount, keys);
            if (!count) {
                failedStep = "get subentry count";
                co_return util::fail(std::move(count).error());
            }
            if (count->size() == 0) {
                failedStep = "get subentry count";
                co_return util::fail(notFoundError());
            }
            // cardinality is 0 for an empty array but NULL for a NULL one. Only the latter is
            // refused; an empty array can still receive images.
            if (count->is_null(0, 0)) {
                failedStep = "get subentry count";
                co_return util::fail("the entry has no image array");
            }
            // The count arrives as text in a view; the copy gives strtoll the terminating zero it
            // needs.
            const std::int64_t qty = std::strtoll(std::string(count->get(0, 0)).c_str(), nullptr, 10);
            const std::string entryExpr = keptImagesExpression(qty, del);
            store_.logger().infof("Final expr: {}", entryExpr);
            store_.logger().infof("new subentries arrived: {}", wle.Entry ? wle.Entry->size() : 0);

            // The order is fixed by updateExStatement: description, images if there are some,
            // expiry, watchlist key, entry key.
            pg::Params params;
            params.text(wle.Description);
            if (withImages) params.binary(pg::encode_bytea_array_binary(*wle.Entry));
            addExpiry(params, wle.ExpireDate);
            params.text(wle.WatchlistId).text(wle.Id);
            const std::string stmt = updateExStatement(entryExpr, withImages);
            auto rows = co_await lease.query(stmt, params);
            if (!rows) co_return util::fail(std::move(rows).error());
            co_return util::Status{};
        });
    if (!done) co_return util::fail(storeError(store_, std::move(done).error(), failedStep));
    co_return util::Status{};
}

}  // namespace brimvale::store::sqlstore
