#pragma once

#include <string>
#include <vector>

#include "models/models.hpp"
#include "store/sqlstore/store.hpp"

namespace brimvale::store::sqlstore {

namespace asio = boost::asio;

// The entry insert on a connection already in a transaction; sets e.Id to the stored key.
asio::awaitable<util::Status> insertEntry(pg::Lease& lease, models::WatchlistEntry& e);

class WatchlistEntries {
public:
    WatchlistEntries(Store& store, pg::Claim claim) : store_(store), claim_(claim) {}

    asio::awaitable<util::Status> New(models::WatchlistEntry& wle);
    // expFilter: 0 not expired, 1 expired, 2 all.
    asio::awaitable<util::Result<std::vector<models::WatchlistEntry>>> List(std::string wlid, int expFilter);
    asio::awaitable<util::Result<models::WatchlistEntry>> Get(std::string id, std::string wlid);
    asio::awaitable<util::Status> Update(const models::WatchlistEntry& wle);
    asio::awaitable<util::Status> Delete(std::string id, std::string wlid);

    asio::awaitable<util::Result<std::vector<models::WatchlistEntry>>> ListHeaders(std::string wlid, int expFilter);
    asio::awaitable<util::Result<models::WatchlistEntry>> GetHeader(std::string id, std::string wlid);
    // One image, left in the result it arrived in.
    asio::awaitable<util::Result<pg::SharedValue>> GetSubEntry(std::string id, std::string wlid, std::int64_t num);
    // Writes description and expiry, deletes the array positions in `del`, appends wle.Entry.
    asio::awaitable<util::Status> UpdateEx(const models::WatchlistEntry& wle, std::vector<std::int64_t> del);

private:
    Store& store_;
    pg::Claim claim_;  // every statement's deadline and realm
};

}  // namespace brimvale::store::sqlstore
