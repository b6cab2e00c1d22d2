#pragma once

#include <string>

#include "models/models.hpp"
#include "store/sqlstore/store.hpp"

namespace brimvale::store::sqlstore {

namespace asio = boost::asio;

class MissActions {
public:
    MissActions(Store& store, pg::Claim claim) : store_(store), claim_(claim) {}

    asio::awaitable<util::Result<models::MissAction>> Get(std::int64_t typeId, std::string realmId);
    // Creates the row when there is none, else changes its action only.
    asio::awaitable<util::Status> Set(models::MissAction& act);

private:
    Store& store_;
    pg::Claim claim_;  // every statement's deadline and realm
};

}  // namespace brimvale::store::sqlstore
