#include "store/sqlstore/watchlists.hpp"

#include <unordered_set>

#include "store/sqlstore/entries.hpp"
#include "store/sqlstore/rows.hpp"
#include "store/sqlstore/statements.hpp"
#include "util/time.hpp"

namespace brimvale::store::sqlstore {

namespace sql {
constexpr std::string_view getTypes = R"(SELECT * FROM "watchlist_type"  )";
constexpr std::string_view get = R"(SELECT * FROM "watchlist"  WHERE (watchlist_id = $1 AND realm_id = $2))";
constexpr std::string_view insert =
    R"(INSERT INTO "watchlist" ("watchlist_type_id","realm_id","name","description","threshold","action","updated_at","protected","ttl_days") VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9) RETURNING "watchlist"."watchlist_id")";
constexpr std::string_view insertWithId =
    R"(INSERT INTO "watchlist" ("watchlist_id","watchlist_type_id","realm_id","name","description","threshold","action","updated_at","protected","ttl_days") VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10) RETURNING "watchlist"."watchlist_id")";
// A delete locks the watchlist's row in the caller's realm before it removes anything: entry
// writes hold a key-share lock on it for their whole transaction, so none can store an entry
// between the two deletes; and when the id no longer names the caller's watchlist (deleted, and
// perhaps created again by another realm, since the caller's check), nothing is removed.
constexpr std::string_view lockForDelete =
    R"(SELECT watchlist_id FROM "watchlist"  WHERE (watchlist_id = $1 AND realm_id = $2) FOR UPDATE)";
constexpr std::string_view deleteEntries = R"(DELETE FROM "watchlist_entries"  WHERE (watchlist_id = $1))";
constexpr std::string_view deleteWatchlist =
    R"(DELETE FROM "watchlist"  WHERE "watchlist"."watchlist_id" = $1)";
}  // namespace sql

asio::awaitable<util::Status> Watchlists::New(models::Watchlist& wl) {
    if (wl.UpdatedAt.is_zero()) wl.UpdatedAt = util::now();
    pg::Params params;
    if (!wl.Id.empty()) params.text(wl.Id);
    // The record outlives the statement: its long texts are sent from where they are.
    params.integer(wl.TypeId)
        .text(wl.RealmId)
        .text_ref(wl.Name)
        .text_ref(wl.Description)
        .real(static_cast<double>(wl.Threshold))
        .text_ref(wl.Action)
        .text(util::format_pg_timestamp(wl.UpdatedAt))
        .integer(wl.Protected)
        .integer(wl.TTLDays);
    const char* context = "create new watchlist";
    auto failed = [&](util::Error err) -> asio::awaitable<util::Status> {
        co_await db_.rollback();
        co_return util::fail(storeError(store_, std::move(err), context));
    };

    auto begun = db_.begin();
    if (!begun) co_return co_await failed(std::move(begun).error());
    auto inserted = db_.send(wl.Id.empty() ? sql::insert : sql::insertWithId, std::move(params));
    if (!inserted) co_return co_await failed(std::move(inserted).error());
    std::optional<pg::Session::Ticket> keyPending = *inserted;
    if (wl.Id.empty()) {
        // The statements below need the key the server generates.
        auto key = co_await db_.result(*inserted);
        if (!key) co_return co_await failed(std::move(key).error());
        if (key->size() < 1) co_return co_await failed(util::Error("insert returned no key"));
        wl.Id.assign(key->get(0, 0));
        keyPending.reset();
    }
    // Entries stored under this id without a watchlist (left by an older writer, or by data from
    // before entry writes locked their watchlist) belong to nobody: a new watchlist, perhaps of
    // another realm, must not take them over.
    pg::Params key;
    key.text(wl.Id);
    auto orphans = db_.send(sql::deleteEntries, key);
    if (!orphans) co_return co_await failed(std::move(orphans).error());
    // Entries given with the watchlist are stored with it, all or nothing.
    std::vector<pg::Session::Ticket> entryKeys;
    if (wl.Entries) {
        for (auto& e : *wl.Entries) {
            e.WatchlistId = wl.Id;
            auto t = sendEntryInsert(db_, e);
            if (!t) co_return co_await failed(std::move(t).error());
            entryKeys.push_back(*t);
        }
    }
    auto committed = co_await db_.commit();
    if (!committed) co_return util::fail(storeError(store_, std::move(committed).error(), context));
    if (keyPending) (void)co_await db_.result(*keyPending);
    for (std::size_t i = 0; i < entryKeys.size(); ++i) {
        auto rows = co_await db_.result(entryKeys[i]);
        if (rows && rows->size() > 0) (*wl.Entries)[i].Id.assign(rows->get(0, 0));
    }
    co_return util::Status{};
}

RecordStream<models::Watchlist> Watchlists::List(std::string realmId, std::int64_t typeId,
                                                 std::optional<util::Time> upd) {
    pg::Params params;
    params.text(std::move(realmId));
    if (typeId > 0) params.integer(typeId);
    if (upd) params.text(util::format_pg_timestamp(*upd));
    const std::string listStmt = listWatchlistsStatement(typeId > 0, upd.has_value());
    pg::RowStream rows(db_, db_.send_streamed(listStmt, std::move(params)));
    return RecordStream<models::Watchlist>(store_, std::move(rows), "list watchlists",
                                           &readRows<models::Watchlist>);
}

RecordStream<models::WatchlistEntry> Watchlists::Entries(const std::vector<models::Watchlist>& list) {
    std::unordered_set<std::string_view> seen;
    pg::Params ids;
    for (const auto& wl : list) {
        if (wl.Id.empty()) continue;
        if (seen.insert(wl.Id).second) ids.text(wl.Id);
    }
    util::Result<pg::Session::Ticket> ticket = util::fail("no watchlist to read entries of");
    if (ids.size() > 0) {
        const std::string entriesStmt = entriesOfWatchlistsStatement(ids.size());
        ticket = db_.send_streamed(entriesStmt, std::move(ids), true);
    }
    return RecordStream<models::WatchlistEntry>(store_, pg::RowStream(db_, std::move(ticket)),
                                                "list watchlists", &readRows<models::WatchlistEntry>);
}

pg::Pending<models::Watchlist> Watchlists::Get(std::string id, std::string realmId) {
    pg::Params params;
    params.text(std::move(id)).text(std::move(realmId));
    auto ticket = db_.send(sql::get, std::move(params));
    return pendingRead<models::Watchlist>(
        store_, db_, std::move(ticket), "get watchlist",
        [](const pg::Rows& rows) { return readOne<models::Watchlist>(rows); });
}

asio::awaitable<util::Status> Watchlists::Update(const models::Watchlist& wl) {
    pg::Params params;
    const std::string stmt = updateWatchlistStatement(wl, params);
    auto st = co_await db_.write(stmt, std::move(params));
    if (!st) co_return util::fail(storeError(store_, std::move(st).error(), "update watchlist"));
    co_return util::Status{};
}

void Watchlists::LockForDelete(std::string id, std::string realmId) {
    if (lock_) return;
    pg::Params keyInRealm;
    keyInRealm.text(std::move(id)).text(std::move(realmId));
    lock_ = db_.begin_with(sql::lockForDelete, std::move(keyInRealm));
}

asio::awaitable<util::Status> Watchlists::Delete(std::string id, std::string realmId) {
    if (id.empty()) co_return util::fail("Empty watchlist Id not allowed for delete");
    LockForDelete(id, std::move(realmId));
    const char* context = "delete watchlist entries";
    auto failed = [&](util::Error err) -> asio::awaitable<util::Status> {
        co_await db_.rollback();
        co_return util::fail(storeError(store_, std::move(err), context));
    };
    if (!*lock_) co_return co_await failed(lock_->error());
    auto locked = co_await db_.result(**lock_);
    if (!locked) co_return co_await failed(std::move(locked).error());
    if (locked->size() == 0) {
        co_await db_.rollback();
        co_return util::Status{};
    }
    // One transaction: the entries and the watchlist go together or not at all.
    pg::Params key;
    key.text(id);
    auto entries = db_.send(sql::deleteEntries, key);
    if (!entries) co_return co_await failed(std::move(entries).error());
    auto watchlist = db_.send(sql::deleteWatchlist, key);
    if (!watchlist) co_return co_await failed(std::move(watchlist).error());
    auto committed = co_await db_.commit();
    if (!committed) {
        auto first = co_await db_.result(*entries);
        if (first) context = "delete watchlist";
        co_return util::fail(storeError(store_, std::move(committed).error(), context));
    }
    co_return util::Status{};
}

pg::Pending<std::vector<models::WatchlistType>> Watchlists::GetTypes() {
    auto ticket = db_.send(sql::getTypes, pg::Params{});
    return pendingRead<std::vector<models::WatchlistType>>(
        store_, db_, std::move(ticket), "list watchlist types",
        [](const pg::Rows& rows) { return readRows<models::WatchlistType>(rows); });
}

}  // namespace brimvale::store::sqlstore
