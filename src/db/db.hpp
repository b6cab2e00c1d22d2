#pragma once
// The service's connections: a PostgreSQL pool and a Redis client per worker thread. Each worker
// io_context owns its own pool and client, so requests never hand connections across threads; a
// request reaches its worker's through the worker's index, which it carries.

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/config.hpp"
#include "pg/pg.hpp"
#include "redis/client.hpp"
#include "util/error.hpp"

namespace brimvale::db {

inline constexpr const char* DatabaseDriver = "postgres";

class Database {
public:
    // Opens nothing; computes the connection string.
    Database(const Config& dbconf, const RedisConfig& redisconf);
    ~Database();

    // Builds a pool and a Redis client per worker and verifies PostgreSQL by a ping and Redis by
    // PING. The max_conns connections are shared out exactly (poolShares): there must be no more
    // workers than connections. The workers must be running. Blocks the calling thread (the
    // process entry), never a worker.
    util::Status Connect(const std::vector<boost::asio::io_context*>& workers, std::size_t max_conns);
    util::Status Close();

    // Worker `worker`'s pool and client, for use on that worker's thread only (after Connect).
    pg::Pool& DB(std::size_t worker) const;
    redis::Client& Redis(std::size_t worker) const;

    const std::string& dbURI() const noexcept { return dbURI_; }

    // Summed over the workers; safe from any thread once Connect has succeeded.
    struct Gauges {
        std::int64_t pool_in_use = 0;
        std::int64_t pool_waiting = 0;
        std::size_t pool_max = 0;  // connections the workers may open in all
        std::uint64_t pg_errors = 0;
        std::uint64_t redis_errors = 0;
    };
    Gauges gauges() const noexcept;

private:
    const Config& dbconf_;
    const RedisConfig& redisconf_;
    std::string dbURI_;
    struct Worker {
        boost::asio::io_context* io = nullptr;
        std::unique_ptr<pg::Pool> pool;
        std::unique_ptr<redis::Client> redis;
    };
    std::vector<Worker> workers_;
    std::size_t max_conns_ = 0;
};

// How `max_conns` connections are shared out among `workers` pools: evenly, the first ones taking
// one more when it does not divide; the shares add up to max_conns exactly.
std::vector<std::size_t> poolShares(std::size_t max_conns, std::size_t workers);

}  // namespace brimvale::db
