/*
 * Loads the path's watchlist in the caller's realm and hands it over, or answers the request
 * itself and returns nullopt, after which the calling handler has only to stop.
 */
#include "service/errors.hpp"
#include "service/service.hpp"
#include "store/errors.hpp"
#include "store/sqlstore/watchlists.hpp"

namespace brimvale::service {

asio::awaitable<std::optional<models::Watchlist>> Service::checkWatchlistPermission(Context& c) {
    std::string id(c.param("watchlistID"));
    auto [realm, role, level] = metaFromCtx(c);
    if (level <= 0) {
        ErrorResponseForbidden(c);
        co_return std::nullopt;
    }
    auto watchlists = Store.Watchlists(claimOf(c));
    auto wl = co_await watchlists.Get(std::move(id), realm);
    if (!wl) {
        if (store::NotFound(wl.error()))
            ErrorResponseNotFound(c);
        else
            ErrorResponseDB(c, wl.error());
        co_return std::nullopt;
    }
    // With Protected 0 this test passes at level 1; with Protected 1, level 2 is refused and 3
    // passes.
    if (wl->Protected != 0 && level < 3) {
        ErrorResponseForbidden(c);
        co_return std::nullopt;
    }
    co_return std::move(*wl);
}

}  // namespace brimvale::service
