#include "models/json.hpp"
#include "service/errors.hpp"
#include "service/service.hpp"
#include "store/errors.hpp"

namespace brimvale::service {

asio::awaitable<bool> Service::checkLevel(Context& c) {
    Call& state = call(c);
    state.checked = true;
    if (!state.levelRead) {
        auto level = co_await state.level->get();
        if (!level) {
            Store.logDBError(level.error());
            ErrorResponseDB(c, level.error());
            co_return false;
        }
        c.permission = *level;
        state.levelRead = true;
    }
    if (c.permission >= state.access->minLevel) co_return true;
    if (state.access->emptyListBelow)
        StatusOK(c, std::vector<models::Watchlist>{});
    else
        ErrorResponseForbidden(c);
    co_return false;
}

asio::awaitable<std::optional<models::Watchlist>> Service::checkWatchlistPermission(Context& c) {
    if (!co_await checkLevel(c)) co_return std::nullopt;
    Call& state = call(c);
    // Every route with this check needs level 1 at least, so the level rule has refused level 0.
    auto wl = co_await state.watchlist->get();
    if (!wl) {
        errorResponseStore(c, wl.error());
        co_return std::nullopt;
    }
    if (wl->Protected != 0 && c.permission < 3) {
        ErrorResponseForbidden(c);
        co_return std::nullopt;
    }
    co_return std::move(*wl);
}

void Service::dropUnreachable(const Context& c, std::vector<models::Watchlist>& list) const {
    // Protected watchlists (and their entries) are for level 3 alone.
    if (c.permission < 3) std::erase_if(list, [](const models::Watchlist& wl) { return wl.Protected != 0; });
}

}  // namespace brimvale::service
