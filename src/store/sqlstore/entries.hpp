#pragma once

#include <string>
#include <vector>

#include "models/models.hpp"
#include "store/sqlstore/store.hpp"

namespace brimvale::store::sqlstore {

namespace asio = boost::asio;

// Images of an upload ready to be sent: the binary form of their bytea[] parameter (built where
// the files are, so no image is copied into the record first) and how many it holds.
struct Images {
    std::string_view parameter;
    std::size_t count = 0;
};

// The entry insert on a connection already in a transaction; sets e.Id to the stored key. The
// entry column comes from `images` when given, from e.Entry otherwise.
asio::awaitable<util::Status> insertEntry(pg::Lease& lease, models::WatchlistEntry& e,
                                          const Images* images = nullptr);

class WatchlistEntries {
public:
    WatchlistEntries(Store& store, pg::Clock::time_point deadline) : store_(store), deadline_(deadline) {}

    asio::awaitable<util::Status> New(models::WatchlistEntry& wle);
    // The same with the images of an upload in place of wle.Entry.
    asio::awaitable<util::Status> New(models::WatchlistEntry& wle, const Images& images);
    // expFilter: 0 not expired, 1 expired, 2 all.
    asio::awaitable<util::Result<std::vector<models::WatchlistEntry>>> List(std::string wlid, int expFilter);
    asio::awaitable<util::Result<models::WatchlistEntry>> Get(std::string id, std::string wlid);
    asio::awaitable<util::Status> Update(const models::WatchlistEntry& wle);
    asio::awaitable<util::Status> Delete(std::string id, std::string wlid);

    asio::awaitable<util::Result<std::vector<models::WatchlistEntry>>> ListHeaders(std::string wlid, int expFilter);
    asio::awaitable<util::Result<models::WatchlistEntry>> GetHeader(std::string id, std::string wlid);
    // One image, left in the result it arrived in.
    asio::awaitable<util::Result<pg::SharedValue>> GetSubEntry(std::string id, std::string wlid, std::int64_t num);
    // Writes description and expiry, deletes the array positions in `del`, appends `images`. A
    // change that would leave more than kMaxImagesPerEntry images is refused (TooManyImages).
    asio::awaitable<util::Status> UpdateEx(const models::WatchlistEntry& wle, std::vector<std::int64_t> del,
                                           const Images& images);

private:
    Store& store_;
    pg::Clock::time_point deadline_;
};

}  // namespace brimvale::store::sqlstore
