#include "models/json.hpp"
#include "service/adapter.hpp"
#include "service/errors.hpp"
#include "service/service.hpp"
#include "store/errors.hpp"
#include "store/sqlstore/entries.hpp"

namespace brimvale::service {

namespace {
// 9999-12-31T23:59:59Z: the last instant every layer (JSON, RFC 3339, the database) represents.
constexpr std::int64_t kLatestExpiry = 253402300799;
constexpr std::int64_t kDay = 86400;

int expFilterFromState(const std::optional<std::string>& state) {
    if (state && *state == "all") return 2;
    if (state && *state == "expired") return 1;
    return 0;
}
}  // namespace

void setDefaultEntryExpDate(models::WatchlistEntry& wle, const models::Watchlist& wl) {
    if (wl.TTLDays <= 0) {
        wle.ExpireDate.reset();
        return;
    }
    util::Time t = util::now();
    if (wl.TTLDays > (kLatestExpiry - t.unix_sec) / kDay) {
        wle.ExpireDate = util::Time::from_unix(kLatestExpiry);
        return;
    }
    t.unix_sec += wl.TTLDays * kDay;
    wle.ExpireDate = t;
}

asio::awaitable<void> Service::createWatchlistEntry(Context& c) {
    auto [realm, role, level] = metaFromCtx(c);
    if (level < 2) {
        ErrorResponseForbidden(c);
        co_return;
    }
    auto wl = co_await checkWatchlistPermission(c);
    if (!wl) co_return;
    std::string wlid(c.param("watchlistID"));

    WatchlistEntryAdapter adapter;
    auto body = co_await c.read_body(kJsonBodyLimit);
    util::Status decoded = body ? read_json(*body, adapter) : util::Status(util::fail(std::move(body).error()));
    if (!decoded) {
        ErrorResponseParams(c, &decoded.error(), {"bad request json"});
        co_return;
    }
    if (adapter.ExpireDate > 0 && adapter.ExpireDate <= util::now().unix_sec) {
        ErrorResponseParams(c, nullptr, {"expire date"});
        co_return;
    }
    models::WatchlistEntry record = adapter.Model();
    record.WatchlistId = wlid;
    if (!record.ExpireDate) setDefaultEntryExpDate(record, *wl);
    logger.info("Got entry: " + models::format_plus_v(record));
    // The collection is named: GCC 12 destroys a temporary in an if-initializer's co_await
    // before the awaited coroutine has run, leaving it with a dangling store.
    auto entries = Store.WatchlistEntries(claimOf(c));
    auto st = co_await entries.New(record);
    if (!st) {
        ErrorResponseDB(c, st.error());
        co_return;
    }
    adapter.FromEntry(record);
    StatusOK(c, adapter);
}

asio::awaitable<void> Service::listWatchlistEntries(Context& c) { co_await listEntries(c, false); }

// The text and facial lists differ only in whether the payload is read: facial lists read the
// headers alone and answer links instead of images.
asio::awaitable<void> Service::listEntries(Context& c, bool headersOnly) {
    std::string wlid(c.param("watchlistID"));
    auto state = c.query_value("state");
    auto [realm, role, level] = metaFromCtx(c);
    if (level <= 0) {
        StatusOK(c, std::vector<WatchlistEntryAdapter>{});
        co_return;
    }
    auto wl = co_await checkWatchlistPermission(c);
    if (!wl) co_return;
    auto entries = Store.WatchlistEntries(claimOf(c));
    const int filter = expFilterFromState(state);
    util::Result<std::vector<models::WatchlistEntry>> list;
    if (headersOnly)
        list = co_await entries.ListHeaders(wlid, filter);
    else
        list = co_await entries.List(wlid, filter);
    if (!list) {
        ErrorResponseDB(c, list.error());
        co_return;
    }
    StatusOK(c, EntryListAdapter(std::move(*list)));
}

asio::awaitable<void> Service::getWatchlistEntry(Context& c) {
    std::string wlid(c.param("watchlistID"));
    std::string id(c.param("watchlistEntryID"));
    auto wl = co_await checkWatchlistPermission(c);
    if (!wl) co_return;
    auto entries = Store.WatchlistEntries(claimOf(c));
    auto entry = co_await entries.Get(id, wlid);
    if (!entry) {
        if (store::NotFound(entry.error()))
            ErrorResponseNotFound(c);
        else
            ErrorResponseDB(c, entry.error());
        co_return;
    }
    StatusOK(c, NewEntryAdapter(*entry));
}

asio::awaitable<void> Service::updateWatchlistEntry(Context& c) {
    auto [realm, role, level] = metaFromCtx(c);
    if (level < 2) {
        ErrorResponseForbidden(c);
        co_return;
    }
    std::string wlid(c.param("watchlistID"));
    std::string id(c.param("watchlistEntryID"));
    auto wl = co_await checkWatchlistPermission(c);
    if (!wl) co_return;

    WatchlistEntryAdapter adapter;
    auto body = co_await c.read_body(kJsonBodyLimit);
    util::Status decoded = body ? read_json(*body, adapter) : util::Status(util::fail(std::move(body).error()));
    if (!decoded) {
        ErrorResponseParams(c, &decoded.error(), {"bad request json"});
        co_return;
    }
    models::WatchlistEntry record = adapter.Model();
    record.WatchlistId = wlid;
    record.Id = id;
    logger.info("Got entry for update: " + models::format_plus_v(record));
    auto entries = Store.WatchlistEntries(claimOf(c));
    auto st = co_await entries.Update(record);
    if (!st) {
        ErrorResponseDB(c, st.error());
        co_return;
    }
    adapter.FromEntry(record);
    StatusOK(c, adapter);
}

asio::awaitable<void> Service::deleteWatchlistEntry(Context& c) {
    auto [realm, role, level] = metaFromCtx(c);
    if (level < 2) {
        ErrorResponseForbidden(c);
        co_return;
    }
    std::string wlid(c.param("watchlistID"));
    std::string id(c.param("watchlistEntryID"));
    auto wl = co_await checkWatchlistPermission(c);
    if (!wl) co_return;
    auto entries = Store.WatchlistEntries(claimOf(c));
    auto st = co_await entries.Delete(id, wlid);
    if (!st) {
        ErrorResponseDB(c, st.error());
        co_return;
    }
    StatusOK(c);
}

}  // namespace brimvale::service
