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

// Parses a decimal integer parameter of `bits` bits; the error carries the reason.
util::Result<std::int64_t> intParam(std::string_view text, int bits) {
    auto v = util::parse_int(text, 10, bits);
    if (!v.ok()) return util::fail(util::num_error_text(text, v.error));
    return v.value;
}
}  // namespace

asio::awaitable<void> Service::listWatchlistTypes(Context& c) {
    auto watchlists = Store.Watchlists(db(c));
    auto types = watchlists.GetTypes();
    if (!co_await checkLevel(c)) co_return;
    auto list = co_await types.get();
    if (!list) {
        ErrorResponseDB(c, list.error());
        co_return;
    }
    StatusOK(c, *list);
}

asio::awaitable<void> Service::listWatchlists(Context& c) {
    auto [realm, role, level] = metaFromCtx(c);
    util::Result<std::int64_t> type = 0;
    if (auto q = c.query_value("watchlistTypeID"); q && !q->empty()) type = intParam(*q, 8);
    auto watchlists = Store.Watchlists(db(c));
    std::optional<pg::Pending<std::vector<models::Watchlist>>> list;
    if (type) list.emplace(watchlists.List(realm, *type, std::nullopt));
    // Level 0 gets the empty list before the query parameter is looked at.
    if (!co_await checkLevel(c)) co_return;
    if (!type) {
        ErrorResponseParams(c, &type.error(), {"watchlistTypeID"});
        co_return;
    }
    auto rows = co_await list->get();
    if (!rows) {
        ErrorResponseDB(c, rows.error());
        co_return;
    }
    StatusOK(c, *rows);
}

asio::awaitable<void> Service::createWatchlist(Context& c) {
    if (!co_await checkLevel(c)) co_return;
    auto [realm, role, level] = metaFromCtx(c);
    models::Watchlist wl;
    util::Status decoded = co_await readJsonBody(c, wl);
    if (!decoded) {
        ErrorResponseParams(c, &decoded.error(), {"input json"});
        co_return;
    }
    co_await logRecord("Got request: ", wl);
    wl.RealmId = realm;
    if (wl.Threshold == 0) wl.Threshold = 0.5f;
    if (wl.TTLDays == 0) wl.TTLDays = globals.defWatchlistTTLDays;
    auto watchlists = Store.Watchlists(db(c));
    auto st = co_await watchlists.New(wl);
    if (!st) {
        ErrorResponseDB(c, st.error());
        co_return;
    }
    // The connection goes back before the answer is made: after a statement of megabytes (a long
    // description) its buffer is that large, and the pool closes it.
    co_await db(c).idle();
    StatusOK(c, wl);
}

asio::awaitable<void> Service::getWatchlist(Context& c) {
    auto wl = co_await checkWatchlistPermission(c);
    if (!wl) co_return;
    StatusOK(c, *wl);
}

asio::awaitable<void> Service::updateWatchlist(Context& c) {
    if (!co_await checkLevel(c)) co_return;
    auto [realm, role, level] = metaFromCtx(c);
    std::string id(c.param("watchlistID"));
    WatchlistAdapter adapter;
    util::Status decoded = co_await readJsonBody(c, adapter);
    if (!decoded) {
        ErrorResponseParams(c, &decoded.error(), {"input json"});
        co_return;
    }
    co_await logRecord("Got request for update: ", adapter);
    auto loaded = co_await checkWatchlistPermission(c);
    if (!loaded) co_return;

    // The adapter is filled afresh from the record for the answer: its texts can go over.
    models::Watchlist record = std::move(adapter).Model();
    record.Id = id;
    record.Protected = loaded->Protected;
    record.RealmId = realm;
    auto watchlists = Store.Watchlists(db(c));
    auto st = co_await watchlists.Update(record);
    if (!st) {
        ErrorResponseDB(c, st.error());
        co_return;
    }
    co_await db(c).idle();  // see createWatchlist
    adapter.FromWatchlist(std::move(record));
    StatusOK(c, adapter);
}

asio::awaitable<void> Service::deleteWatchlist(Context& c) {
    auto [realm, role, level] = metaFromCtx(c);
    auto watchlists = Store.Watchlists(db(c));
    // The delete's transaction starts in the checks' round trip.
    watchlists.LockForDelete(std::string(c.param("watchlistID")), realm);
    auto wl = co_await checkWatchlistPermission(c);
    if (!wl) co_return;
    auto st = co_await watchlists.Delete(wl->Id, realm);
    if (!st) {
        ErrorResponseDB(c, st.error());
        co_return;
    }
    StatusOK(c);
}

asio::awaitable<void> Service::getUpdates(Context& c) {
    auto [realm, role, level] = metaFromCtx(c);
    auto ts = intParam(c.query_value("ts").value_or(""), 64);
    auto watchlists = Store.Watchlists(db(c));
    std::optional<pg::Pending<std::vector<models::Watchlist>>> changed;
    if (ts) changed.emplace(watchlists.List(realm, 0, util::Time::from_unix(*ts)));
    if (!co_await checkLevel(c)) co_return;
    if (!ts) {
        ErrorResponseParams(c, &ts.error(), {"ts"});
        co_return;
    }
    auto list = co_await changed->get();
    if (!list) {
        ErrorResponseDB(c, list.error());
        co_return;
    }
    dropUnreachable(c, *list);
    if (!list->empty()) {
        auto st = co_await watchlists.Entries(*list);
        if (!st) {
            ErrorResponseDB(c, st.error());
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
