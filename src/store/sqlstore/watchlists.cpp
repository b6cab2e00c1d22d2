#include "store/sqlstore/watchlists.hpp"

#include <optional>
#include <unordered_map>

#include "store/sqlstore/entries.hpp"
#include "store/sqlstore/rows.hpp"
#include "store/sqlstore/statements.hpp"
#include "util/offload.hpp"
#include "util/time.hpp"

namespace brimvale::store::sqlstore {

namespace {
// A result this large is decoded off the event loop.
constexpr std::size_t kOffloadResultBytes = 1u << 20;
}  // namespace

namespace sql {
constexpr std::string_view getTypes = R"(SELECT * FROM "watchlist_type"  )";
constexpr std::string_view get = R"(SELECT * FROM "watchlist"  WHERE (watchlist_id = $1 AND realm_id = $2))";
constexpr std::string_view insert =
    R"(INSERT INTO "watchlist" ("watchlist_type_id","realm_id","name","description","threshold","action","updated_at","protected","ttl_days") VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9) RETURNING "watchlist"."watchlist_id")";
constexpr std::string_view insertWithId =
    R"(INSERT INTO "watchlist" ("watchlist_id","watchlist_type_id","realm_id","name","description","threshold","action","updated_at","protected","ttl_days") VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10) RETURNING "watchlist"."watchlist_id")";
constexpr std::string_view deleteEntries = R"(DELETE FROM "watchlist_entries"  WHERE (watchlist_id = $1))";
constexpr std::string_view deleteWatchlist = R"(DELETE FROM "watchlist"  WHERE "watchlist"."watchlist_id" = $1)";
}  // namespace sql

asio::awaitable<util::Status> Watchlists::New(models::Watchlist& wl) {
    if (wl.UpdatedAt.is_zero()) wl.UpdatedAt = util::now();
    pg::Params params;
    if (!wl.Id.empty()) params.text(wl.Id);
    params.integer(wl.TypeId)
        .text(wl.RealmId)
        .text(wl.Name)
        .text(wl.Description)
        .real(static_cast<double>(wl.Threshold))
        .text(wl.Action)
        .text(util::format_pg_timestamp(wl.UpdatedAt))
        .integer(wl.Protected)
        .integer(wl.TTLDays);
    const std::string_view stmt = wl.Id.empty() ? sql::insert : sql::insertWithId;

    auto done = co_await pg::transaction<void>(
        store_.pool(), claim_, [&](pg::Lease& lease) -> asio::awaitable<util::Status> {
            auto rows = co_await lease.query(stmt, params);
            if (!rows) co_return util::fail(std::move(rows).error());
            if (rows->size() < 1) co_return util::fail("insert returned no key");
            wl.Id.assign(rows->get(0, 0));
            // Entries given with the watchlist are stored with it, all or nothing.
            if (wl.Entries) {
                for (auto& e : *wl.Entries) {
                    e.WatchlistId = wl.Id;
                    auto st = co_await insertEntry(lease, e);
                    if (!st) co_return st;
                }
            }
            co_return util::Status{};
        });
    if (!done) co_return util::fail(storeError(store_, std::move(done).error(), "create new watchlist"));
    co_return util::Status{};
}

asio::awaitable<util::Result<std::vector<models::Watchlist>>> Watchlists::List(std::string realmId,
                                                                               std::int64_t typeId,
                                                                               std::optional<util::Time> upd,
                                                                               bool includeProtected) {
    pg::Params params;
    params.text(realmId);
    if (typeId > 0) params.integer(typeId);
    if (upd) params.text(util::format_pg_timestamp(*upd));
    // Statement texts built here are named: they must outlive the awaited query.
    const std::string listStmt = listWatchlistsStatement(typeId > 0, upd.has_value());
    auto rows = co_await store_.pool().query(listStmt, params, claim_);
    if (!rows) co_return util::fail(storeError(store_, std::move(rows).error(), "list watchlists"));

    std::vector<models::Watchlist> list;
    list.reserve(rows->size());
    for (int r = 0; r < rows->size(); ++r) {
        models::Watchlist wl;
        if (auto st = readRow(*rows, r, wl); !st) co_return util::fail(storeError(store_, std::move(st).error(), "list watchlists"));
        if (!includeProtected && wl.Protected != 0) continue;
        list.push_back(std::move(wl));
    }
    if (!upd || list.empty()) co_return list;

    // The poll carries each changed watchlist's entries, read in one statement.
    std::unordered_map<std::string, std::size_t> byId;
    pg::Params ids;
    for (std::size_t i = 0; i < list.size(); ++i) {
        list[i].Entries.emplace();
        if (list[i].Id.empty()) continue;
        if (byId.emplace(list[i].Id, i).second) ids.text(list[i].Id);
    }
    if (ids.size() == 0) co_return list;
    const std::string entriesStmt = entriesOfWatchlistsStatement(ids.size());
    auto entryRows = co_await store_.pool().query(entriesStmt, ids, claim_);
    if (!entryRows) co_return util::fail(storeError(store_, std::move(entryRows).error(), "list watchlists"));
    std::optional<util::Error> failed;
    auto decode = [&] {
        for (int r = 0; r < entryRows->size(); ++r) {
            models::WatchlistEntry e;
            if (auto st = readRow(*entryRows, r, e); !st) {
                failed = std::move(st).error();
                return;
            }
            auto it = byId.find(e.WatchlistId);
            if (it != byId.end()) list[it->second].Entries->push_back(std::move(e));
        }
    };
    // Decoding tens of megabytes of payload would hold up every other request of this worker.
    if (store_.cpuPool() != nullptr && entryRows->bytes() >= kOffloadResultBytes) {
        // The result is let go there too: tens of megabytes handed back to the system.
        co_await util::offload(*store_.cpuPool(), [&] {
            decode();
            *entryRows = pg::Rows();
        });
    } else {
        decode();
    }
    if (failed) co_return util::fail(storeError(store_, std::move(*failed), "list watchlists"));
    co_return list;
}

asio::awaitable<util::Result<models::Watchlist>> Watchlists::Get(std::string id, std::string realmId) {
    pg::Params params;
    params.text(std::move(id)).text(std::move(realmId));
    auto rows = co_await store_.pool().query(sql::get, params, claim_);
    if (!rows) co_return util::fail(storeError(store_, std::move(rows).error(), "get watchlist"));
    if (rows->size() == 0) co_return util::fail(storeError(store_, notFoundError(), "get watchlist"));
    models::Watchlist wl;
    for (int r = 0; r < rows->size(); ++r) {
        if (auto st = readRow(*rows, r, wl); !st) co_return util::fail(storeError(store_, std::move(st).error(), "get watchlist"));
    }
    co_return wl;
}

asio::awaitable<util::Status> Watchlists::Update(const models::Watchlist& wl) {
    pg::Params params;
    const std::string stmt = updateWatchlistStatement(wl, params);
    auto done = co_await pg::transaction<void>(store_.pool(), claim_,
                                               [&](pg::Lease& lease) -> asio::awaitable<util::Status> {
                                                   auto rows = co_await lease.query(stmt, params);
                                                   if (!rows) co_return util::fail(std::move(rows).error());
                                                   co_return util::Status{};
                                               });
    if (!done) co_return util::fail(storeError(store_, std::move(done).error(), "update watchlist"));
    co_return util::Status{};
}

asio::awaitable<util::Status> Watchlists::Delete(std::string id) {
    if (id.empty()) co_return util::fail("Empty watchlist Id not allowed for delete");
    pg::Params params;
    params.text(id);
    auto run = [&](std::string_view stmt) -> asio::awaitable<util::Status> {
        co_return co_await pg::transaction<void>(store_.pool(), claim_,
                                                 [&](pg::Lease& lease) -> asio::awaitable<util::Status> {
                                                     auto rows = co_await lease.query(stmt, params);
                                                     if (!rows) co_return util::fail(std::move(rows).error());
                                                     co_return util::Status{};
                                                 });
    };
    auto first = co_await run(sql::deleteEntries);
    if (!first) co_return util::fail(storeError(store_, std::move(first).error(), "delete watchlist entries"));
    auto second = co_await run(sql::deleteWatchlist);
    if (!second) co_return util::fail(storeError(store_, std::move(second).error(), "delete watchlist"));
    co_return util::Status{};
}

asio::awaitable<util::Result<std::vector<models::WatchlistType>>> Watchlists::GetTypes() {
    auto lease = co_await store_.pool().acquire(claim_);
    if (!lease) co_return util::fail(storeError(store_, std::move(lease).error(), "list watchlist types"));
    auto rows = co_await lease->simple(sql::getTypes);
    if (!rows) co_return util::fail(storeError(store_, std::move(rows).error(), "list watchlist types"));
    std::vector<models::WatchlistType> types;
    types.reserve(rows->size());
    for (int r = 0; r < rows->size(); ++r) {
        models::WatchlistType t;
        if (auto st = readRow(*rows, r, t); !st)
            co_return util::fail(storeError(store_, std::move(st).error(), "list watchlist types"));
        types.push_back(std::move(t));
    }
    co_return types;
}

}  // namespace brimvale::store::sqlstore
