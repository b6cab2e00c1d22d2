#pragma once
// MissActions: the statements that read and write a realm's miss action for a watchlist type.

#include <string>

#include "models/models.hpp"
#include "store/sqlstore/store.hpp"

namespace brimvale::store::sqlstore {

namespace asio = boost::asio;

class MissActions {
public:
    MissActions(Store& store, pg::Session& db) : store_(store), db_(db) {}

    pg::Pending<models::MissAction> Get(std::int64_t typeId, std::string realmId);
    // Creates the row when there is none, else changes its action only; `existing` is what the Get
    // of the same realm and type found (sent earlier, with the request's checks).
    asio::awaitable<util::Status> Set(models::MissAction& act, util::Result<models::MissAction> existing);

private:
    Store& store_;
    pg::Session& db_;
};

}  // namespace brimvale::store::sqlstore
