#pragma once

#include <boost/asio/thread_pool.hpp>
#include <source_location>

#include "db/db.hpp"
#include "pg/pg.hpp"
#include "util/error.hpp"
#include "util/logging.hpp"

namespace brimvale::store::sqlstore {

class Watchlists;
class WatchlistEntries;
class MissActions;

// The shared store over the Database. Collections are handed out per call and carry the claim
// of the request they serve: its deadline (a pooled connection is waited for, and a statement
// runs, no longer than that) and its realm (whose share of the pool it uses).
class Store {
public:
    Store(db::Database& database, util::Logger& logger) : db_(database), logger_(logger) {}

    sqlstore::Watchlists Watchlists(pg::Claim claim);
    sqlstore::WatchlistEntries WatchlistEntries(pg::Claim claim);
    sqlstore::MissActions MissActions(pg::Claim claim);

    // Pings PostgreSQL through this worker's pool; the outcome unwrapped.
    boost::asio::awaitable<util::Status> CheckHealth(pg::Claim claim);

    pg::Pool& pool() const { return db_.DB(); }
    util::Logger& logger() const { return logger_; }

    // Threads for decoding results too large to decode on the event loop; without them
    // everything is decoded where it arrives.
    void setCpuPool(boost::asio::thread_pool& pool) { cpu_ = &pool; }
    boost::asio::thread_pool* cpuPool() const { return cpu_; }

    // Writes the one standard-output entry every database failure other than "record not found"
    // gets: time, the store operation's source position and the error text.
    void logDBError(const util::Error& err, std::source_location where = std::source_location::current()) const;

private:
    db::Database& db_;
    util::Logger& logger_;
    boost::asio::thread_pool* cpu_ = nullptr;
};

// Builds the store's wrapped error for `err` (context text + trace), logging it unless it is the
// not-found error.
util::Error storeError(const Store& store, util::Error err, const char* context,
                       std::source_location where = std::source_location::current());

}  // namespace brimvale::store::sqlstore
