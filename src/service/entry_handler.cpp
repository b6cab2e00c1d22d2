#include "models/json.hpp"
#include "service/adapter.hpp"
#include "service/errors.hpp"
#include "service/service.hpp"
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

// An entry write's transaction starts in the rule's round trip: it holds the watchlist only when
// it is in the caller's realm, so what it costs does not depend on another realm's rows. The body
// is read before anything goes to the database, so no connection waits for the client.
asio::awaitable<void> Service::prepareEntryWrite(Context& c, EntryWrite& s) {
    co_await prepareEntryDelete(c, s);
    s.decoded = co_await readJsonBody(c, s.adapter, "bad request json");
}

asio::awaitable<void> Service::prepareEntryDelete(Context& c, EntryWrite& s) {
    s.entries.emplace(Store.WatchlistEntries(db(c)));
    s.entries->Hold(std::string(c.param("watchlistID")), call(c).realm);
    co_return;
}

asio::awaitable<void> Service::createWatchlistEntry(Context& c, EntryWrite& s, const WatchlistGrant& g) {
    co_await writeEntry(c, s, g, false);
}

asio::awaitable<void> Service::updateWatchlistEntry(Context& c, EntryWrite& s, const WatchlistGrant& g) {
    co_await writeEntry(c, s, g, true);
}

// A new entry and a change of one: the body's record in the path's watchlist (and, for a change,
// with the path's id), stored and answered as it now is.
asio::awaitable<void> Service::writeEntry(Context& c, EntryWrite& s, const WatchlistGrant& g, bool update) {
    auto [realm, role, level] = metaFromCtx(g);
    if (!s.decoded) {
        respondError(c, s.decoded.error());
        co_return;
    }
    if (!update && s.adapter.ExpireDate > 0 && s.adapter.ExpireDate <= util::now().unix_sec) {
        respondError(c, util::inputError(util::ErrorKind::badInput, "expire date"));
        co_return;
    }
    // The adapter is filled afresh from the record for the answer: its texts can go over.
    models::WatchlistEntry record = std::move(s.adapter).Model();
    record.WatchlistId = c.param("watchlistID");
    if (update)
        record.Id = c.param("watchlistEntryID");
    else if (!record.ExpireDate)
        setDefaultEntryExpDate(record, g.watchlist());
    const std::string_view what = update ? "Got entry for update: " : "Got entry: ";
    co_await logRecord(what, record);
    // A new entry in a watchlist deleted after the check stores nothing, as for a missing one.
    util::Status st;
    if (update)
        st = co_await s.entries->Update(record, realm);
    else
        st = co_await s.entries->New(record, realm);
    if (!st) {
        respondError(c, st.error());
        co_return;
    }
    // The connection goes back before the answer is made: after a statement of megabytes its
    // buffer is that large, and the pool closes it.
    co_await db(c).idle();
    s.adapter.FromEntry(std::move(record));
    StatusOK(c, s.adapter);
}

asio::awaitable<void> Service::listWatchlistEntries(Context& c, const WatchlistGrant& g) {
    co_await listEntries(c, g, false);
}

// The text and facial lists differ only in whether the payload is read: facial lists read the
// headers alone and answer links instead of images. The list is read only once the rule allowed
// the caller: what another realm's watchlist holds costs a refused caller nothing. It is answered
// while its rows are read, so its memory does not grow with the watchlist.
asio::awaitable<void> Service::listEntries(Context& c, const WatchlistGrant& g, bool headersOnly) {
    std::string wlid(c.param("watchlistID"));
    const ExpiryFilter filter = expFilterFromState(c.query_value("state"));
    auto entries = Store.WatchlistEntries(db(c));
    auto rows = headersOnly ? entries.ListHeaders(wlid, filter) : entries.List(wlid, filter);
    co_await streamList(c, g, rows, [](util::json::Writer& w, models::WatchlistEntry&& e) {
        WatchlistEntryAdapter adapter;
        adapter.FromEntry(std::move(e));
        write_json(w, adapter);
    });
}

asio::awaitable<void> Service::getWatchlistEntry(Context& c, const WatchlistGrant& g) {
    co_await getEntry(c, g, false);
}

// One entry, with its payload or (for facial entries) its header alone, answered with links to
// its images.
asio::awaitable<void> Service::getEntry(Context& c, const WatchlistGrant& g, bool headersOnly) {
    std::string id(c.param("watchlistEntryID"));
    std::string wlid(c.param("watchlistID"));
    auto entries = Store.WatchlistEntries(db(c));
    auto pending = headersOnly ? entries.GetHeader(std::move(id), std::move(wlid))
                               : entries.Get(std::move(id), std::move(wlid));
    auto entry = co_await pending.get(g);
    if (!entry) {
        respondError(c, entry.error());
        co_return;
    }
    StatusOK(c, NewEntryAdapter(*entry));
}

asio::awaitable<void> Service::deleteWatchlistEntry(Context& c, EntryWrite& s, const WatchlistGrant& g) {
    auto st = co_await s.entries->Delete(std::string(c.param("watchlistEntryID")),
                                         std::string(c.param("watchlistID")), g.realm());
    if (!st) {
        respondError(c, st.error());
        co_return;
    }
    StatusOK(c);
}

}  // namespace brimvale::service
