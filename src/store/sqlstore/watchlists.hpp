#pragma once

#include <optional>
#include <string>
#include <vector>

#include "models/models.hpp"
#include "store/sqlstore/store.hpp"

namespace brimvale::store::sqlstore {

namespace asio = boost::asio;

class Watchlists {
public:
    Watchlists(Store& store, pg::Clock::time_point deadline) : store_(store), deadline_(deadline) {}

    // Inserts `wl` (and its entries, in the same transaction); sets the generated ids. Entries
    // already stored under the id without a watchlist are removed first.
    asio::awaitable<util::Status> New(models::Watchlist& wl);
    // With `upd`, only watchlists changed after it, with their entries loaded. Protected watchlists
    // are left out when `includeProtected` is false (before their entries are read).
    asio::awaitable<util::Result<std::vector<models::Watchlist>>> List(std::string realmId, std::int64_t typeId,
                                                                      std::optional<util::Time> upd,
                                                                      bool includeProtected = true);
    asio::awaitable<util::Result<models::Watchlist>> Get(std::string id, std::string realmId);
    asio::awaitable<util::Status> Update(const models::Watchlist& wl);
    // Removes the watchlist `id` of realm `realmId` with its entries, in one transaction; a
    // watchlist that is not (or no longer) the realm's is left alone and the delete succeeds.
    asio::awaitable<util::Status> Delete(std::string id, std::string realmId);
    asio::awaitable<util::Result<std::vector<models::WatchlistType>>> GetTypes();

private:
    Store& store_;
    pg::Clock::time_point deadline_;
};

}  // namespace brimvale::store::sqlstore
