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

using store::sqlstore::ExpiryFilter;

ExpiryFilter expFilterFromState(const std::optional<std::string>& state) {
    if (state && *state == "all") return ExpiryFilter::all;
    if (state && *state == "expired") return ExpiryFilter::expired;
    return ExpiryFilter::notExpired;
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
    std::string wlid(c.param("watchlistID"));
    // The collection is named: GCC 12 destroys a temporary in an if-initializer's co_await
    // before the awaited coroutine has run, leaving it with a dangling store.
    auto entries = Store.WatchlistEntries(db(c));
    // The write's transaction starts in the checks' round trip. The body is read before: nothing
    // has gone to the database yet, so no connection waits for the client.
    entries.Hold(wlid, realm);
    WatchlistEntryAdapter adapter;
    util::Status decoded = co_await readJsonBody(c, adapter);
    auto wl = co_await checkWatchlistPermission(c);
    if (!wl) co_return;

    if (!decoded) {
        ErrorResponseParams(c, &decoded.error(), {"bad request json"});
        co_return;
    }
    if (adapter.ExpireDate > 0 && adapter.ExpireDate <= util::now().unix_sec) {
        ErrorResponseParams(c, nullptr, {"expire date"});
        co_return;
    }
    // The adapter is filled afresh from the record for the answer: its texts can go over.
    models::WatchlistEntry record = std::move(adapter).Model();
    record.WatchlistId = wlid;
    if (!record.ExpireDate) setDefaultEntryExpDate(record, *wl);
    co_await logRecord("Got entry: ", record);
    auto st = co_await entries.New(record, realm);
    if (!st) {
        // The watchlist was deleted after the check: nothing was stored, as for a missing one.
        errorResponseStore(c, st.error());
        co_return;
    }
    // The connection goes back before the answer is made: after a statement of megabytes its
    // buffer is that large, and the pool closes it.
    co_await db(c).idle();
    adapter.FromEntry(record);
    StatusOK(c, adapter);
}

asio::awaitable<void> Service::listWatchlistEntries(Context& c) { co_await listEntries(c, false); }

// The text and facial lists differ only in whether the payload is read: facial lists read the
// headers alone and answer links instead of images.
asio::awaitable<void> Service::listEntries(Context& c, bool headersOnly) {
    std::string wlid(c.param("watchlistID"));
    const ExpiryFilter filter = expFilterFromState(c.query_value("state"));
    auto entries = Store.WatchlistEntries(db(c));
    // Sent with the checks, read only when they pass.
    std::optional<pg::Pending<std::vector<models::WatchlistEntry>>> pending;
    if (headersOnly)
        pending.emplace(entries.ListHeaders(wlid, filter));
    else
        pending.emplace(entries.List(wlid, filter));
    auto wl = co_await checkWatchlistPermission(c);
    if (!wl) co_return;
    auto list = co_await pending->get();
    if (!list) {
        ErrorResponseDB(c, list.error());
        co_return;
    }
    StatusOK(c, EntryListAdapter(std::move(*list)));
}

asio::awaitable<void> Service::getWatchlistEntry(Context& c) {
    std::string wlid(c.param("watchlistID"));
    std::string id(c.param("watchlistEntryID"));
    auto entries = Store.WatchlistEntries(db(c));
    auto pending = entries.Get(id, wlid);
    auto wl = co_await checkWatchlistPermission(c);
    if (!wl) co_return;
    auto entry = co_await pending.get();
    if (!entry) {
        errorResponseStore(c, entry.error());
        co_return;
    }
    StatusOK(c, NewEntryAdapter(*entry));
}

asio::awaitable<void> Service::updateWatchlistEntry(Context& c) {
    auto [realm, role, level] = metaFromCtx(c);
    std::string wlid(c.param("watchlistID"));
    std::string id(c.param("watchlistEntryID"));
    auto entries = Store.WatchlistEntries(db(c));
    entries.Hold(wlid, realm);
    WatchlistEntryAdapter adapter;
    util::Status decoded = co_await readJsonBody(c, adapter);
    auto wl = co_await checkWatchlistPermission(c);
    if (!wl) co_return;

    if (!decoded) {
        ErrorResponseParams(c, &decoded.error(), {"bad request json"});
        co_return;
    }
    // The adapter is filled afresh from the record for the answer: its texts can go over.
    models::WatchlistEntry record = std::move(adapter).Model();
    record.WatchlistId = wlid;
    record.Id = id;
    co_await logRecord("Got entry for update: ", record);
    auto st = co_await entries.Update(record, realm);
    if (!st) {
        ErrorResponseDB(c, st.error());
        co_return;
    }
    co_await db(c).idle();  // see createWatchlistEntry
    adapter.FromEntry(record);
    StatusOK(c, adapter);
}

asio::awaitable<void> Service::deleteWatchlistEntry(Context& c) {
    auto [realm, role, level] = metaFromCtx(c);
    std::string wlid(c.param("watchlistID"));
    std::string id(c.param("watchlistEntryID"));
    auto entries = Store.WatchlistEntries(db(c));
    entries.Hold(wlid, realm);
    auto wl = co_await checkWatchlistPermission(c);
    if (!wl) co_return;
    auto st = co_await entries.Delete(id, wlid, realm);
    if (!st) {
        ErrorResponseDB(c, st.error());
        co_return;
    }
    StatusOK(c);
}

}  // namespace brimvale::service
