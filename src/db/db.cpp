#include "db/db.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

namespace brimvale::db {

namespace asio = boost::asio;

namespace {
// Runs a coroutine on `io` and waits for its result from a thread that is not a worker.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> aw) {
    auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
    return fut.get();
}
}  // namespace

Database::Database(const Config& dbconf, const RedisConfig& redisconf)
    : dbconf_(dbconf), redisconf_(redisconf), dbURI_(dbconf.DBURI()) {}

Database::~Database() = default;

std::vector<std::size_t> poolShares(std::size_t max_conns, std::size_t workers) {
    std::vector<std::size_t> shares(workers, 0);
    for (std::size_t i = 0; i < workers; ++i)
        shares[i] = max_conns / workers + (i < max_conns % workers ? 1 : 0);
    return shares;
}

util::Status Database::Connect(const std::vector<asio::io_context*>& workers, std::size_t max_conns) {
    if (workers.empty()) return util::fail("no worker threads");
    const std::size_t n = workers.size();
    // Every worker needs a connection of its own: more workers than connections would break the
    // bound or leave a worker without any.
    if (max_conns < n)
        return util::fail(fmt::format("{} worker threads need at least as many database connections, not {}",
                                      n, max_conns));
    const std::vector<std::size_t> shares = poolShares(max_conns, n);

    std::vector<Worker> built(n);
    for (std::size_t i = 0; i < n; ++i) {
        built[i].io = workers[i];
        built[i].pool = std::make_unique<pg::Pool>(workers[i]->get_executor(), dbURI_, shares[i]);
        redis::Options opts;
        opts.host = redisconf_.Host;
        opts.port = redisconf_.Port;
        opts.password = redisconf_.Password;
        opts.pool_size = 10;
        for (const auto& s : redisconf_.Sentinels) opts.sentinels.push_back(redis::Address{s.Host, s.Port});
        opts.master_name = redisconf_.MasterName;
        opts.sentinel_password = redisconf_.SentinelPassword;
        built[i].redis = std::make_unique<redis::Client>(workers[i]->get_executor(), std::move(opts));
    }

    // The ping leaves its connection in worker 0's pool as the first idle connection.
    pg::Pool& first = *built[0].pool;
    auto pinged = run_on(*workers[0], [](pg::Pool& p) -> asio::awaitable<util::Status> {
        co_return co_await p.ping(pg::Clock::time_point::max());
    }(first));
    if (!pinged) {
        for (auto& w : built) {
            auto* pool = w.pool.release();
            auto* client = w.redis.release();
            // Pools and clients must be torn down on their own threads.
            asio::post(*w.io, [pool, client] {
                pool->close();
                client->close();
                delete pool;
                delete client;
            });
        }
        return util::fail(std::move(pinged).error().wrap("create database connection"));
    }

    redis::Client& rc = *built[0].redis;
    auto ponged = run_on(*workers[0], [](redis::Client& c) -> asio::awaitable<util::Status> {
        co_return co_await c.ping();
    }(rc));
    if (!ponged) {
        // The PostgreSQL pool stays open but is not kept: the process is about to end.
        for (auto& w : built) {
            w.pool.release();
            w.redis.release();
        }
        return util::fail(std::move(ponged).error().wrap("create redis connection"));
    }

    workers_ = std::move(built);
    max_conns_ = max_conns;
    return {};
}

util::Status Database::Close() {
    for (auto& w : workers_) {
        if (!w.pool) continue;
        pg::Pool* pool = w.pool.get();
        std::promise<void> done;
        auto fut = done.get_future();
        asio::post(*w.io, [pool, &done] {
            pool->close();
            done.set_value();
        });
        if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            return util::fail(
                util::Error("worker did not close its pool in time").wrap("closing database connection"));
        }
    }
    return {};
}

Database::Gauges Database::gauges() const noexcept {
    Gauges g;
    for (const auto& w : workers_) {
        const pg::PoolGauges p = w.pool->gauges();
        g.pool_in_use += p.in_use;
        g.pool_waiting += p.waiting;
        g.pg_errors += p.errors;
        g.redis_errors += w.redis->errors();
    }
    g.pool_max = max_conns_;
    return g;
}

pg::Pool& Database::DB(std::size_t worker) const { return *workers_.at(worker).pool; }

redis::Client& Database::Redis(std::size_t worker) const { return *workers_.at(worker).redis; }

}  // namespace brimvale::db
