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

// Parses a decimal integer parameter of `bits` bits; the error carries the reason.
util::Result<std::int64_t> intParam(std::string_view text, int bits) {
    auto v = util::parse_int(text, 10, bits);
    if (!v.ok()) return util::fail(util::num_error_text(text, v.error));
    return v.value;
}
}  // namespace

asio::awaitable<void> Service::listWatchlistTypes(Context& c) {
    auto watchlists = Store.Watchlists(claimOf(c));
    auto types = co_await watchlists.GetTypes();
    if (!types) {
        ErrorResponseDB(c, types.error());
        co_return;
    }
    StatusOK(c, *types);
}

asio::awaitable<void> Service::listWatchlists(Context& c) {
    auto [realm, role, level] = metaFromCtx(c);
    if (level <= 0) {
        StatusOK(c, std::vector<models::Watchlist>{});
        co_return;
    }
    std::int64_t type = 0;
    if (auto q = c.query_value("watchlistTypeID"); q && !q->empty()) {
        auto parsed = intParam(*q, 8);
        if (!parsed) {
            ErrorResponseParams(c, &parsed.error(), {"watchlistTypeID"});
            co_return;
        }
        type = *parsed;
    }
    auto watchlists = Store.Watchlists(claimOf(c));
    auto list = co_await watchlists.List(realm, type, std::nullopt);
    if (!list) {
        ErrorResponseDB(c, list.error());
        co_return;
    }
    StatusOK(c, *list);
}

asio::awaitable<void> Service::createWatchlist(Context& c) {
    auto [realm, role, level] = metaFromCtx(c);
    if (level < 2) {
        errorResponse(c, 401);
        co_return;
    }
    models::Watchlist wl;
    auto body = co_await c.read_body(kJsonBodyLimit);
    util::Status decoded = body ? models::read_json(*body, wl) : util::Status(util::fail(std::move(body).error()));
    if (!decoded) {
        ErrorResponseParams(c, &decoded.error(), {"input json"});
        co_return;
    }
    logger.info("Got request: " + models::format_plus_v(wl));
    wl.RealmId = realm;
    if (wl.Threshold == 0) wl.Threshold = 0.5f;
    if (wl.TTLDays == 0) wl.TTLDays = globals.defWatchlistTTLDays;
    auto watchlists = Store.Watchlists(claimOf(c));
    auto st = co_await watchlists.New(wl);
    if (!st) {
        ErrorResponseDB(c, st.error());
        co_return;
    }
    StatusOK(c, wl);
}

asio::awaitable<void> Service::getWatchlist(Context& c) {
    auto [realm, role, level] = metaFromCtx(c);
    if (level <= 0) {
        errorResponse(c, 401);
        co_return;
    }
    auto wl = co_await checkWatchlistPermission(c);
    if (!wl) co_return;
    StatusOK(c, *wl);
}

asio::awaitable<void> Service::updateWatchlist(Context& c) {
    auto [realm, role, level] = metaFromCtx(c);
    // Changing a watchlist is a write: like every other write it needs level 2.
    if (level < 2) {
        errorResponse(c, 401);
        co_return;
    }
    std::string id(c.param("watchlistID"));
    WatchlistAdapter adapter;
    auto body = co_await c.read_body(kJsonBodyLimit);
    util::Status decoded = body ? read_json(*body, adapter) : util::Status(util::fail(std::move(body).error()));
    if (!decoded) {
        ErrorResponseParams(c, &decoded.error(), {"input json"});
        co_return;
    }
    logger.info("Got request for update: " + format_plus_v(adapter));
    auto loaded = co_await checkWatchlistPermission(c);
    if (!loaded) co_return;

    models::Watchlist record = adapter.Model();
    record.Id = id;
    record.Protected = loaded->Protected;
    record.RealmId = realm;
    auto watchlists = Store.Watchlists(claimOf(c));
    auto st = co_await watchlists.Update(record);
    if (!st) {
        ErrorResponseDB(c, st.error());
        co_return;
    }
    adapter.FromWatchlist(record);
    StatusOK(c, adapter);
}

asio::awaitable<void> Service::deleteWatchlist(Context& c) {
    auto [realm, role, level] = metaFromCtx(c);
    if (level < 2) {
        errorResponse(c, 401);
        co_return;
    }
    auto wl = co_await checkWatchlistPermission(c);
    if (!wl) co_return;
    auto watchlists = Store.Watchlists(claimOf(c));
    auto st = co_await watchlists.Delete(wl->Id);
    if (!st) {
        ErrorResponseDB(c, st.error());
        co_return;
    }
    StatusOK(c);
}

asio::awaitable<void> Service::getUpdates(Context& c) {
    auto [realm, role, level] = metaFromCtx(c);
    if (level <= 0) {
        errorResponse(c, 401);
        co_return;
    }
    auto ts = intParam(c.query_value("ts").value_or(""), 64);
    if (!ts) {
        ErrorResponseParams(c, &ts.error(), {"ts"});
        co_return;
    }
    // Protected watchlists and their entries are for level 3 alone.
    auto watchlists = Store.Watchlists(claimOf(c));
    auto list = co_await watchlists.List(realm, 0, util::Time::from_unix(*ts), level >= 3);
    if (!list) {
        ErrorResponseDB(c, list.error());
        co_return;
    }
    if (payloadBytes(*list) >= kOffloadPayloadBytes) {
        co_await util::offload(cpuPool(), [&] {
            StatusOK(c, WLListAdapter(*list));
            list->clear();
        });
        co_return;
    }
    StatusOK(c, WLListAdapter(*list));
}

}  // namespace brimvale::service
