#include "models/json.hpp"
#include "service/adapter.hpp"
#include "service/errors.hpp"
#include "service/service.hpp"
#include "store/sqlstore/watchlists.hpp"
#include "util/offload.hpp"
#include "util/strconv.hpp"

namespace brimvale::service {

namespace {
// A poll whose entries carry this much is turned into its answer off the event loop: encoding
// tens of megabytes takes long enough to hold up every other request of the worker.
constexpr std::size_t kOffloadPayloadBytes = 1u << 20;

std::size_t payloadBytes(const std::vector<models::Watchlist>& list) {
    std::size_t n = 0;
    for (const auto& wl : list) {
        if (!wl.Entries) continue;
        for (const auto& e : *wl.Entries) {
            if (!e.Entry) continue;
            for (const auto& item : *e.Entry) n += item.size();
        }
    }
    return n;
}

// At least what the poll's answer takes: each payload item as base64 in quotes, each text as if
// every byte took an escape of six, and room for each record's keys, numbers and times. Room
// never written costs address space only.
std::size_t pollAnswerBytes(const std::vector<models::Watchlist>& list) {
    constexpr std::size_t kRecord = 256;
    constexpr std::size_t kEscape = 6;
    std::size_t n = kRecord;
    for (const auto& wl : list) {
        n += kRecord + kEscape * (wl.Id.size() + wl.RealmId.size() + wl.Name.size() + wl.Description.size() +
                                  wl.Action.size());
        if (!wl.Entries) continue;
        for (const auto& e : *wl.Entries) {
            n += kRecord + kEscape * (e.Id.size() + e.WatchlistId.size() + e.Description.size());
            if (!e.Entry) continue;
            for (const auto& item : *e.Entry) n += (item.size() + 2) / 3 * 4 + 3;
        }
    }
    return n;
}

// Parses a decimal integer parameter of `bits` bits: refused input named `subject`, its reason
// in the error.
util::Result<std::int64_t> intParam(std::string_view text, int bits, std::string subject) {
    auto v = util::parse_int(text, 10, bits);
    if (!v.ok()) return util::refuse(util::ErrorKind::badInput, std::move(subject), util::Error(util::num_error_text(text, v.error)));
    return v.value;
}
}  // namespace

// The types table is the same for every realm: its read goes with the rule's.
asio::awaitable<void> Service::prepareTypes(Context& c, TypesRead& s) {
    auto watchlists = Store.Watchlists(db(c));
    s.types.emplace(watchlists.GetTypes());
    co_return;
}

asio::awaitable<void> Service::listWatchlistTypes(Context& c, TypesRead& s, const Grant& g) {
    auto list = co_await s.types->get(g);
    if (!list) {
        respondError(c, list.error());
        co_return;
    }
    StatusOK(c, *list);
}

// Level 0 has had the empty list from the rule before the query parameter is looked at.
asio::awaitable<void> Service::listWatchlists(Context& c, const Grant& g) {
    auto [realm, role, level] = metaFromCtx(g);
    util::Result<std::int64_t> type = 0;
    if (auto q = c.query_value("watchlistTypeID"); q && !q->empty()) type = intParam(*q, 8, "watchlistTypeID");
    if (!type) {
        respondError(c, type.error());
        co_return;
    }
    auto watchlists = Store.Watchlists(db(c));
    auto pending = watchlists.List(realm, *type, std::nullopt);
    auto rows = co_await pending.get(g);
    if (!rows) {
        respondError(c, rows.error());
        co_return;
    }
    StatusOK(c, *rows);
}

// The body is read only once the caller may write.
asio::awaitable<void> Service::createWatchlist(Context& c, const Grant& g) {
    auto [realm, role, level] = metaFromCtx(g);
    models::Watchlist wl;
    auto decoded = co_await readJsonBody(c, wl, "input json");
    if (!decoded) {
        respondError(c, decoded.error());
        co_return;
    }
    co_await logRecord("Got request: ", wl);
    wl.RealmId = realm;
    if (wl.Threshold == 0) wl.Threshold = 0.5f;
    if (wl.TTLDays == 0) wl.TTLDays = globals.defWatchlistTTLDays;
    auto watchlists = Store.Watchlists(db(c));
    auto st = co_await watchlists.New(wl);
    if (!st) {
        respondError(c, st.error());
        co_return;
    }
    // The connection goes back before the answer is made: after a statement of megabytes (a long
    // description) its buffer is that large, and the pool closes it.
    co_await db(c).idle();
    StatusOK(c, wl);
}

asio::awaitable<void> Service::getWatchlist(Context& c, const WatchlistGrant& g) {
    StatusOK(c, g.watchlist());
    co_return;
}

// A body that cannot be read is refused before the watchlist is looked at, also for one that does
// not exist.
asio::awaitable<bool> Service::admitWatchlistChange(Context& c, WatchlistChange& s, const Grant&) {
    auto decoded = co_await readJsonBody(c, s.adapter, "input json");
    if (!decoded) {
        respondError(c, decoded.error());
        co_return false;
    }
    co_await logRecord("Got request for update: ", s.adapter);
    co_return true;
}

asio::awaitable<void> Service::updateWatchlist(Context& c, WatchlistChange& s, const WatchlistGrant& g) {
    auto [realm, role, level] = metaFromCtx(g);
    // The adapter is filled afresh from the record for the answer: its texts can go over.
    models::Watchlist record = std::move(s.adapter).Model();
    record.Id = c.param("watchlistID");
    record.Protected = g.watchlist().Protected;
    record.RealmId = realm;
    auto watchlists = Store.Watchlists(db(c));
    auto st = co_await watchlists.Update(record);
    if (!st) {
        respondError(c, st.error());
        co_return;
    }
    co_await db(c).idle();  // see createWatchlist
    s.adapter.FromWatchlist(std::move(record));
    StatusOK(c, s.adapter);
}

// The delete's transaction starts in the rule's round trip: its lock takes the row only when it
// is in the caller's realm, so what it costs does not depend on another realm's rows.
asio::awaitable<void> Service::prepareWatchlistDelete(Context& c, WatchlistDelete& s) {
    s.watchlists.emplace(Store.Watchlists(db(c)));
    s.watchlists->LockForDelete(std::string(c.param("watchlistID")), call(c).realm);
    co_return;
}

asio::awaitable<void> Service::deleteWatchlist(Context& c, WatchlistDelete& s, const WatchlistGrant& g) {
    auto st = co_await s.watchlists->Delete(g.watchlist().Id, g.realm());
    if (!st) {
        respondError(c, st.error());
        co_return;
    }
    StatusOK(c);
}

asio::awaitable<void> Service::getUpdates(Context& c, const Grant& g) {
    auto [realm, role, level] = metaFromCtx(g);
    auto ts = intParam(c.query_value("ts").value_or(""), 64, "ts");
    if (!ts) {
        respondError(c, ts.error());
        co_return;
    }
    auto watchlists = Store.Watchlists(db(c));
    auto changed = watchlists.List(realm, 0, util::Time::from_unix(*ts));
    auto list = co_await changed.get(g);
    if (!list) {
        respondError(c, list.error());
        co_return;
    }
    dropUnreachable(g, *list);
    if (!list->empty()) {
        auto st = co_await watchlists.Entries(*list);
        if (!st) {
            respondError(c, st.error());
            co_return;
        }
    }
    if (payloadBytes(*list) >= kOffloadPayloadBytes) {
        co_await util::offload(*cpu_, [&] {
            const std::size_t room = pollAnswerBytes(*list);
            StatusOK(c, WLListAdapter(std::move(*list)), room);
        });
        co_return;
    }
    StatusOK(c, WLListAdapter(*list));
}

}  // namespace brimvale::service
