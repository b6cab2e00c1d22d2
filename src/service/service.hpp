#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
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
#include "http/budget.hpp"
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
    std::size_t maxConnections = 32000;       // client connections open at once
    std::uint64_t headerMemory = 64u << 20;   // request header bytes held by all connections together
    std::uint64_t uploadMemory = 512u << 20;  // upload content held in memory by all uploads together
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

    std::string endpoint;
    // Upload content held in memory by every request at once (see setFacialEntry).
    http::MemoryBudget uploads_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::unique_ptr<http::Server> server;
    std::shared_ptr<http::RequestMetrics> requestMetrics_;
    std::unique_ptr<http::MetricsListener> metricsListener_;
};

// The expiry default of a new entry: now + TTLDays days when the watchlist has a retention, else
// none. A retention that would pass the last representable instant expires at that instant.
void setDefaultEntryExpDate(models::WatchlistEntry& wle, const models::Watchlist& wl);

// Largest request body read as JSON.
inline constexpr std::size_t kJsonBodyLimit = 32u << 20;

// Reads the JSON body (up to kJsonBodyLimit) into `out` with its read_json; the body itself is
// gone once this returns, so the rest of the request does not keep it beside the record.
template <class Record>
asio::awaitable<util::Status> readJsonBody(Context& c, Record& out) {
    auto body = co_await c.read_body(kJsonBodyLimit);
    if (!body) co_return util::fail(std::move(body).error());
    co_return read_json(*body, out);
}
// Largest upload body (files beyond the memory budget are spooled to temporary files).
inline constexpr std::uint64_t kUploadBodyLimit = 256ull << 20;

}  // namespace brimvale::service
