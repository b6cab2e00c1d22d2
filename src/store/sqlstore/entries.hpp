#pragma once

#include <string>
#include <vector>

#include "models/models.hpp"
#include "store/sqlstore/store.hpp"

namespace brimvale::store::sqlstore {

namespace asio = boost::asio;

// Inside a write transaction: key-share locks the row of watchlist `wlid` in realm `realmId`, so
// that the watchlist cannot be deleted until the transaction ends; fails with the not-found error
// when it is gone (or the id now names another realm's watchlist).
asio::awaitable<util::Status> holdWatchlist(pg::Lease& lease, const std::string& wlid,
                                            const std::string& realmId);

// The entry insert on a connection already in a transaction; sets e.Id to the stored key.
asio::awaitable<util::Status> insertEntry(pg::Lease& lease, models::WatchlistEntry& e);

class WatchlistEntries {
public:
    WatchlistEntries(Store& store, pg::Clock::time_point deadline) : store_(store), deadline_(deadline) {}

    // Every write takes the caller's realm: it holds the entry's watchlist in that realm for its
    // transaction. New and UpdateEx fail with the not-found error when the watchlist is gone;
    // Update and Delete then change nothing.
    asio::awaitable<util::Status> New(models::WatchlistEntry& wle, const std::string& realmId);
    // expFilter: 0 not expired, 1 expired, 2 all.
    asio::awaitable<util::Result<std::vector<models::WatchlistEntry>>> List(std::string wlid, int expFilter);
    asio::awaitable<util::Result<models::WatchlistEntry>> Get(std::string id, std::string wlid);
    asio::awaitable<util::Status> Update(const models::WatchlistEntry& wle, const std::string& realmId);
    asio::awaitable<util::Status> Delete(std::string id, std::string wlid, const std::string& realmId);

    asio::awaitable<util::Result<std::vector<models::WatchlistEntry>>> ListHeaders(std::string wlid, int expFilter);
    asio::awaitable<util::Result<models::WatchlistEntry>> GetHeader(std::string id, std::string wlid);
    // One image, left in the result it arrived in.
    asio::awaitable<util::Result<pg::SharedValue>> GetSubEntry(std::string id, std::string wlid, std::int64_t num);
    // Writes description and expiry, deletes the array positions in `del`, appends wle.Entry.
    asio::awaitable<util::Status> UpdateEx(const models::WatchlistEntry& wle, std::vector<std::int64_t> del,
                                           const std::string& realmId);

private:
    Store& store_;
    pg::Clock::time_point deadline_;
};

}  // namespace brimvale::store::sqlstore
