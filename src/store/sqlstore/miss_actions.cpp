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

pg::Pending<models::MissAction> MissActions::Get(std::int64_t typeId, std::string realmId) {
    pg::Params params;
    params.text(std::move(realmId)).integer(typeId);
    auto ticket = db_.send(sql::get, std::move(params));
    return pendingRead<models::MissAction>(
        store_, db_, std::move(ticket), "get miss action",
        [](const pg::Rows& rows) { return readOne<models::MissAction>(rows); });
}

asio::awaitable<util::Status> MissActions::Set(models::MissAction& act,
                                               util::Result<models::MissAction> found) {
    if (!found && !NotFound(found.error())) co_return util::fail(std::move(found).error());
    pg::Params params;
    std::string_view stmt;
    if (!found) {
        store_.logger().info("Action not found, must create new one!");
        act.UpdatedAt = util::now();
        params.text(act.RealmId)
            .integer(act.TypeId)
            .text(act.Action)
            .text(util::format_pg_timestamp(act.UpdatedAt));
        stmt = sql::insert;
    } else {
        params.text(act.Action).text(act.RealmId).integer(act.TypeId);
        stmt = sql::update;
    }
    auto st = co_await db_.write(stmt, std::move(params));
    if (!st) {
        // The write's failure goes back as the client's error, without a context text.
        store_.logDBError(st.error());
        co_return util::fail(std::move(st).error());
    }
    co_return util::Status{};
}

}  // namespace brimvale::store::sqlstore
