#include "models/json.hpp"
#include "service/errors.hpp"
#include "service/service.hpp"

namespace brimvale::service {

asio::awaitable<std::optional<Grant>> Rule::checkLevel() {
    auto level = co_await call_.level->get(*this);
    if (!level) {
        service_.Store.logDBError(level.error());
        ErrorResponseDB(c_, level.error());
        co_return std::nullopt;
    }
    if (*level >= access_.minLevel) co_return Grant(call_.realm, call_.role, *level);
    if (access_.emptyListBelow)
        StatusOK(c_, std::vector<models::Watchlist>{});
    else
        ErrorResponseForbidden(c_);
    co_return std::nullopt;
}

asio::awaitable<std::optional<WatchlistGrant>> Rule::checkWatchlistPermission(const Grant& caller) {
    // Every route on a watchlist needs level 1 at least, so the level has refused level 0.
    auto wl = co_await call_.watchlist->get(*this);
    if (!wl) {
        respondError(c_, wl.error());
        co_return std::nullopt;
    }
    if (wl->Protected != 0 && caller.level() < auth::kAdminLevel) {
        ErrorResponseForbidden(c_);
        co_return std::nullopt;
    }
    loaded_ = std::move(*wl);
    co_return WatchlistGrant(caller, *loaded_);
}

void Service::dropUnreachable(const Grant& g, std::vector<models::Watchlist>& list) {
    // Protected watchlists (and their entries) are for the admin level alone.
    if (g.level() < auth::kAdminLevel)
        std::erase_if(list, [](const models::Watchlist& wl) { return wl.Protected != 0; });
}

}  // namespace brimvale::service
