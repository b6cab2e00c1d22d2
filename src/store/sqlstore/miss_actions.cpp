/*
 * Reads and writes the action stored for a pair of realm and watchlist type. Set first calls Get
 * to learn whether the row exists, then runs either an insert or an update in a transaction. It
 * depends on NotFound recognising the error that Get returns for an empty result.
 */
#include "store/sqlstore/miss_actions.hpp"

#include "store/errors.hpp"
#include "store/sqlstore/rows.hpp"
#include "util/time.hpp"

namespace brimvale::store::sqlstore {

namespace sql {
constexpr std::string_view get =
    R"(SELECT * FROM "watchlist_realm_miss_actions"  WHERE (realm_id = $1 and watchlist_type_id = $2))";
constexpr std::string_view insert =
    R"(INSERT INTO "watchlist_realm_miss_actions" ("realm_id","watchlist_type_id","action","updated_at") VALUES ($1,$2,$3,$4) RETURNING "watchlist_realm_miss_actions".*)";
// Leaves updated_at out, so this statement itself sets no new time.
constexpr std::string_view update =
    R"(UPDATE "watchlist_realm_miss_actions" SET "action" = $1  WHERE (realm_id = $2 and watchlist_type_id = $3))";
}  // namespace sql

asio::awaitable<util::Result<models::MissAction>> MissActions::Get(std::int64_t typeId, std::string realmId) {
    pg::Params params;
    // The realm is $1 although it is the second argument.
    params.text(std::move(realmId)).integer(typeId);
    auto rows = co_await store_.pool().query(sql::get, params, claim_);
    if (!rows) co_return util::fail(storeError(store_, std::move(rows).error(), "get miss action"));
    // Set takes this error as the sign to insert, so it must keep the not-found text as its
    // innermost message.
    if (rows->size() == 0) co_return util::fail(storeError(store_, notFoundError(), "get miss action"));
    models::MissAction act;
    for (int r = 0; r < rows->size(); ++r) {
        if (auto st = readRow(*rows, r, act); !st)
            co_return util::fail(storeError(store_, std::move(st).error(), "get miss action"));
    }
    co_return act;
}

asio::awaitable<util::Status> MissActions::Set(models::MissAction& act) {
    auto existing = co_await Get(act.TypeId, act.RealmId);
    // Only a missing row lets the call go on. Any other failure of the read leaves the existence
    // of the row unknown, so nothing is written.
    if (!existing && !NotFound(existing.error())) co_return util::fail(std::move(existing).error());

    pg::Params params;
    std::string_view stmt;
    if (!existing) {
        store_.logger().info("Action not found, must create new one!");
        // Set in the caller's record too, so after an insert act holds the time that was sent. On
        // the update path act stays as it was.
        act.UpdatedAt = util::now();
        params.text(act.RealmId).integer(act.TypeId).text(act.Action).text(util::format_pg_timestamp(act.UpdatedAt));
        stmt = sql::insert;
    } else {
        // The action comes first here, because the SET clause holds $1 and the keys follow as $2
        // and $3.
        params.text(act.Action).text(act.RealmId).integer(act.TypeId);
        stmt = sql::update;
    }
    // The lambda refers to stmt and params, which live in this coroutine's frame until the
    // transaction has finished.
    auto done = co_await pg::transaction<void>(store_.pool(), claim_,
                                               [&](pg::Lease& lease) -> asio::awaitable<util::Status> {
                                                   auto rows = co_await lease.query(stmt, params);
                                                   if (!rows) co_return util::fail(std::move(rows).error());
                                                   co_return util::Status{};
                                               });
    if (!done) {
        // The write's failure goes back as the client's error, without a context text.
        store_.logDBError(done.error());
        co_return util::fail(std::move(done).error());
    }
    co_return util::Status{};
}

}  // namespace brimvale::store::sqlstore
