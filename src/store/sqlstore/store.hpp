#pragma once

#include <source_location>

#include "db/db.hpp"
#include "pg/pg.hpp"
#include "util/error.hpp"
#include "util/logging.hpp"

namespace brimvale::store::sqlstore {

class Watchlists;
class WatchlistEntries;
class MissActions;

// The shared store over the Database. Collections are handed out per call and carry the
// deadline of the request they serve (a pooled connection is waited for no longer than that).
class Store {
public:
    Store(db::Database& database, util::Logger& logger) : db_(database), logger_(logger) {}

    sqlstore::Watchlists Watchlists(pg::Clock::time_point deadline);
    sqlstore::WatchlistEntries WatchlistEntries(pg::Clock::time_point deadline);
    sqlstore::MissActions MissActions(pg::Clock::time_point deadline);

    // Pings PostgreSQL through this worker's pool; the outcome unwrapped.
    boost::asio::awaitable<util::Status> CheckHealth(pg::Clock::time_point deadline);

    pg::Pool& pool() const { return db_.DB(); }
    util::Logger& logger() const { return logger_; }

    // Writes the one standard-output entry every database failure other than "record not found"
    // gets: time, the store operation's source position and the error text.
    void logDBError(const util::Error& err, std::source_location where = std::source_location::current()) const;

private:
    db::Database& db_;
    util::Logger& logger_;
};

// Builds the store's wrapped error for `err` (context text + trace), logging it unless it is the
// not-found error.
util::Error storeError(const Store& store, util::Error err, const char* context,
                       std::source_location where = std::source_location::current());

}  // namespace brimvale::store::sqlstore
