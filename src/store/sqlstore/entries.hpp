#pragma once
// WatchlistEntries: the statements that read and write the entries of one watchlist.

#include <optional>
#include <string>
#include <vector>

#include "models/models.hpp"
#include "store/sqlstore/store.hpp"

namespace brimvale::store::sqlstore {

namespace asio = boost::asio;

// Which entries a list reads, by their expiry.
enum class ExpiryFilter { notExpired, expired, all };

// Images of an upload ready to be sent: the binary form of their bytea[] parameter (built where
// the files are, so no image is copied into the record first) and how many it holds.
struct Images {
    std::string_view parameter;
    std::size_t count = 0;
};

// Sends the entry insert in the session's open transaction; its one row is the stored key. The
// entry column comes from `images` when given (they must stay where they are until the insert
// has run), from e.Entry otherwise.
util::Result<pg::Session::Ticket> sendEntryInsert(pg::Session& db, const models::WatchlistEntry& e,
                                                  const Images* images = nullptr);

class WatchlistEntries {
public:
    WatchlistEntries(Store& store, pg::Session& db) : store_(store), db_(db) {}

    // Every write runs in a transaction of its own that first holds the entry's watchlist in the
    // caller's realm (a key-share lock on its row), so the watchlist cannot be deleted under it.
    // Hold starts that transaction without waiting, so it goes to the database with the request's
    // checks; a write made without it starts it itself. New and UpdateEx fail with the not-found
    // error when the watchlist is gone; Update and Delete then change nothing.
    void Hold(std::string wlid, std::string realmId);
    asio::awaitable<util::Status> New(models::WatchlistEntry& wle, const std::string& realmId,
                                      const Images* images = nullptr);
    asio::awaitable<util::Status> Update(const models::WatchlistEntry& wle, const std::string& realmId);
    asio::awaitable<util::Status> Delete(std::string id, std::string wlid, const std::string& realmId);
    // Writes description and expiry, deletes the array positions in `del`, appends `images`. A
    // change that would leave more than kMaxImagesPerEntry images is refused (TooManyImages).
    asio::awaitable<util::Status> UpdateEx(const models::WatchlistEntry& wle, std::vector<std::int64_t> del,
                                           const Images& images, const std::string& realmId);

    // The entries (or their headers alone) with their rows coming one at a time, in binary form,
    // for answers written while they are read.
    RecordStream<models::WatchlistEntry> List(std::string wlid, ExpiryFilter filter);
    RecordStream<models::WatchlistEntry> ListHeaders(std::string wlid, ExpiryFilter filter);
    pg::Pending<models::WatchlistEntry> Get(std::string id, std::string wlid);
    pg::Pending<models::WatchlistEntry> GetHeader(std::string id, std::string wlid);
    // One image, left in the result it arrived in.
    pg::Pending<pg::SharedValue> GetSubEntry(std::string id, std::string wlid, std::int64_t num);

private:
    // Waits for the hold: the not-found error when the watchlist is gone. Rolls back on failure.
    asio::awaitable<util::Status> held(const std::string& wlid, const std::string& realmId);
    // Sends a change or delete after the hold and commits; nothing is sent when the watchlist is gone.
    asio::awaitable<util::Status> writeHeld(const std::string& wlid, const std::string& realmId,
                                            std::string_view stmt, const pg::Params& params);

    Store& store_;
    pg::Session& db_;
    std::optional<util::Result<pg::Session::Ticket>> hold_;
};

}  // namespace brimvale::store::sqlstore
