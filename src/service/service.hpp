#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "auth/auth.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "http/context.hpp"
#include "http/metrics_listener.hpp"
#include "http/request_metrics.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "models/models.hpp"
#include "store/sqlstore/store.hpp"
#include "util/logging.hpp"

namespace brimvale::service {

namespace asio = boost::asio;
using http::Context;

// Process-wide values read once at start (before the configuration), read-only afterwards.
struct Globals {
    std::int64_t defWatchlistTTLDays = -1;
    std::string loginHeader;
    std::size_t dbMaxConns = 16;
    std::size_t workerThreads = 0;  // 0: one per core
    std::optional<std::int64_t> metricsPort;  // the operators' metrics listener; off when empty
};
extern Globals globals;

class Service {
public:
    // Builds the Database, Store and auth Handler; opens nothing and cannot fail.
    Service(const config::Config& cfg, util::Logger& logger);
    ~Service();

    util::Status Open();
    util::Status Close();
    http::Router setHandlers();
    // The bound port once open (the configured one, or the kernel's choice for port 0).
    std::uint16_t port() const;
    // The metrics listener's bound port, 0 when metrics are off.
    std::uint16_t metricsPort() const;
    // The metrics scrape: requests, latency, pool and error counts summed over the workers. Safe
    // from any thread while serving.
    std::string renderMetrics() const;

    // ---- pipeline step and helpers
    asio::awaitable<void> authHandler(Context& c);
    // References into the request context, which outlives the handler.
    std::tuple<const std::string&, const std::string&, auth::PermissionLevel> metaFromCtx(const Context& c) const;
    // What the request's database work is bound by: its deadline, and its realm's share of the
    // pool (the realm is known once authHandler has run).
    static pg::Claim claimOf(const Context& c) { return pg::Claim(c.deadline, c.realm_id); }
    // Loads the path's watchlist in the caller's realm and checks the level; when it returns
    // nullopt the request has been answered.
    asio::awaitable<std::optional<models::Watchlist>> checkWatchlistPermission(Context& c);

    // ---- handlers
    asio::awaitable<void> checkHealth(Context& c);
    asio::awaitable<void> listWatchlistTypes(Context& c);
    asio::awaitable<void> listWatchlists(Context& c);
    asio::awaitable<void> createWatchlist(Context& c);
    asio::awaitable<void> getWatchlist(Context& c);
    asio::awaitable<void> updateWatchlist(Context& c);
    asio::awaitable<void> deleteWatchlist(Context& c);
    asio::awaitable<void> getUpdates(Context& c);
    asio::awaitable<void> createWatchlistEntry(Context& c);
    asio::awaitable<void> listWatchlistEntries(Context& c);
    asio::awaitable<void> getWatchlistEntry(Context& c);
    asio::awaitable<void> updateWatchlistEntry(Context& c);
    asio::awaitable<void> deleteWatchlistEntry(Context& c);
    asio::awaitable<void> setFacialEntry(Context& c);
    asio::awaitable<void> listFacialEntries(Context& c);
    asio::awaitable<void> getFacialEntry(Context& c);
    asio::awaitable<void> getFacialEntryImage(Context& c);
    asio::awaitable<void> getMissAction(Context& c);
    asio::awaitable<void> setMissAction(Context& c);

    const config::Config Config;

private:
    util::Logger& logger;
    // The worker io_contexts outlive everything that holds sockets or timers on them.
    std::vector<std::unique_ptr<asio::io_context>> ios_;
    db::Database database_;

public:
    store::sqlstore::Store Store;
    auth::Handler Auth;

private:
    asio::awaitable<void> listEntries(Context& c, bool headersOnly);
    void startWorkers();
    void stopWorkers();
    // Threads for work too long for an event loop (see util/offload.hpp), one per worker.
    asio::thread_pool& cpuPool() { return *cpu_; }

    std::string endpoint;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::unique_ptr<asio::thread_pool> cpu_;
    std::unique_ptr<http::Server> server;
    std::shared_ptr<http::RequestMetrics> requestMetrics_;
    std::unique_ptr<http::MetricsListener> metricsListener_;
};

// The expiry default of a new entry: now + TTLDays days when the watchlist has a retention, else
// none. A retention that would pass the last representable instant expires at that instant.
void setDefaultEntryExpDate(models::WatchlistEntry& wle, const models::Watchlist& wl);

// Largest request body read as JSON.
inline constexpr std::size_t kJsonBodyLimit = 32u << 20;
// Largest upload body (files beyond the memory budget are spooled to temporary files).
inline constexpr std::uint64_t kUploadBodyLimit = 256ull << 20;

}  // namespace brimvale::service
