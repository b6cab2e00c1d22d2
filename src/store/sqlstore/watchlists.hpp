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
    Watchlists(Store& store, pg::Claim claim) : store_(store), claim_(claim) {}

    // Inserts `wl` (and its entries, in the same transaction); sets the generated ids.
    asio::awaitable<util::Status> New(models::Watchlist& wl);
    // With `upd`, only watchlists changed after it, with their entries loaded. Protected watchlists
    // are left out when `includeProtected` is false (before their entries are read).
    asio::awaitable<util::Result<std::vector<models::Watchlist>>> List(std::string realmId, std::int64_t typeId,
                                                                      std::optional<util::Time> upd,
                                                                      bool includeProtected = true);
    asio::awaitable<util::Result<models::Watchlist>> Get(std::string id, std::string realmId);
    asio::awaitable<util::Status> Update(const models::Watchlist& wl);
    asio::awaitable<util::Status> Delete(std::string id);
    asio::awaitable<util::Result<std::vector<models::WatchlistType>>> GetTypes();

private:
    Store& store_;
    pg::Claim claim_;  // every statement's deadline and realm
};

}  // namespace brimvale::store::sqlstore
