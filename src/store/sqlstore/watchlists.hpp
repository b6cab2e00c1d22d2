#pragma once
// Watchlists: the statements that read and write watchlists, the updates poll's entries and the
// watchlist types.

#include <optional>
#include <string>
#include <vector>

#include "models/models.hpp"
#include "store/sqlstore/store.hpp"

namespace brimvale::store::sqlstore {

namespace asio = boost::asio;

class Watchlists {
public:
    Watchlists(Store& store, pg::Session& db) : store_(store), db_(db) {}

    // Inserts `wl` (and its entries, in the same transaction); sets the generated ids. Entries
    // already stored under the id without a watchlist are removed first.
    asio::awaitable<util::Status> New(models::Watchlist& wl);
    // The watchlists of the realm, of one type when typeId > 0, changed after `upd` when given
    // (their entries are then read with Entries); the rows come one at a time.
    RecordStream<models::Watchlist> List(std::string realmId, std::int64_t typeId,
                                         std::optional<util::Time> upd = std::nullopt);
    // The entries of every watchlist of the list, in one statement, their rows coming one at a
    // time in binary form, in no particular order.
    RecordStream<models::WatchlistEntry> Entries(const std::vector<models::Watchlist>& list);
    pg::Pending<models::Watchlist> Get(std::string id, std::string realmId);
    asio::awaitable<util::Status> Update(const models::Watchlist& wl);
    // Starts the delete's transaction by locking the watchlist's row, without waiting: sent with
    // whatever the request reads first.
    void LockForDelete(std::string id, std::string realmId);
    // Removes the watchlist `id` of realm `realmId` with its entries, in one transaction; a
    // watchlist that is not (or no longer) the realm's is left alone and the delete succeeds.
    asio::awaitable<util::Status> Delete(std::string id, std::string realmId);
    pg::Pending<std::vector<models::WatchlistType>> GetTypes();

private:
    Store& store_;
    pg::Session& db_;
    std::optional<util::Result<pg::Session::Ticket>> lock_;  // of LockForDelete
};

}  // namespace brimvale::store::sqlstore
