#include "service/service.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>

#include "http/cookies.hpp"
#include "service/errors.hpp"
#include "store/sqlstore/watchlists.hpp"
#include "util/metrics.hpp"

namespace brimvale::service {

namespace bhttp = http::bhttp;

Globals globals;

namespace {
constexpr std::string_view kDefaultRealm = "00000000-0000-0000-0000-000000000054";
constexpr std::string_view kDefaultRole = "00000000-0000-0000-0000-000000000035";

// Same answer as a byte-for-byte comparison, with a running time that does not depend on where
// the values first differ.
bool constantTimeEquals(std::string_view a, std::string_view b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}
}  // namespace

Service::Service(const config::Config& cfg, util::Logger& log)
    : Config(cfg),
      logger(log),
      database_(Config.DB, Config.Redis),
      Store(database_, log),
      Auth(database_),
      endpoint(fmt::format("{}:{}", cfg.ServiceHost, cfg.ServicePort)) {}

Service::~Service() { stopWorkers(); }

void Service::startWorkers() {
    std::size_t n = globals.workerThreads;
    if (n == 0) n = config::defaultWorkerThreads(std::thread::hardware_concurrency());
    for (std::size_t i = 0; i < n; ++i) {
        ios_.push_back(std::make_unique<asio::io_context>(1));
        guards_.push_back(asio::make_work_guard(*ios_.back()));
    }
    cpu_ = std::make_unique<asio::thread_pool>(n);
    Store.setCpuPool(*cpu_);
    for (std::size_t i = 0; i < n; ++i) {
        threads_.emplace_back([this, i] {
            database_.BindThread(i);
            ios_[i]->run();
        });
    }
}

void Service::stopWorkers() {
    guards_.clear();
    for (auto& io : ios_) io->stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
    if (cpu_) {
        cpu_->stop();
        cpu_->join();
    }
}

util::Status Service::Open() {
    startWorkers();
    std::vector<asio::io_context*> workers;
    for (auto& io : ios_) workers.push_back(io.get());

    if (auto st = database_.Connect(workers, globals.dbMaxConns); !st) return st;
    logger.info("service started");

    http::Router router = setHandlers();
    std::vector<http::Handler> steps;
    steps.push_back([this](Context& c) { return authHandler(c); });
    http::ServerOptions options;
    if (globals.metricsPort) {
        requestMetrics_ = std::make_shared<http::RequestMetrics>(workers.size(), router);
        options.metrics = requestMetrics_;
    }
    server = std::make_unique<http::Server>(workers, std::move(router), std::move(steps), std::move(options));
    logger.info(fmt::format("TTL_DAYS: {}", globals.defWatchlistTTLDays));

    if (auto st = server->listen(Config.ServiceHost, Config.ServicePort); !st) return st;
    if (globals.metricsPort) {
        metricsListener_ = std::make_unique<http::MetricsListener>([this] { return renderMetrics(); });
        if (auto st = metricsListener_->listen(Config.ServiceHost, *globals.metricsPort); !st) return st;
    }
    server->start();
    if (metricsListener_) {
        metricsListener_->start();
        logger.info(fmt::format("metrics listening on {}:{}", Config.ServiceHost, metricsListener_->port()));
    }
    return {};
}

util::Status Service::Close() {
    logger.info("service stopped");
    // Scrapes read the pools, so the metrics port closes before the database does.
    if (metricsListener_) metricsListener_->stop();
    if (server) {
        if (auto st = server->shutdown(std::chrono::seconds(5)); !st) return st;
    }
    auto st = database_.Close();
    stopWorkers();
    return st;
}

std::uint16_t Service::port() const { return server ? server->port() : 0; }

std::uint16_t Service::metricsPort() const { return metricsListener_ ? metricsListener_->port() : 0; }

std::string Service::renderMetrics() const {
    std::string out;
    util::metrics::TextWriter w(out);
    if (requestMetrics_) requestMetrics_->write(w);

    const db::Database::Gauges g = database_.gauges();
    const std::span<const util::metrics::Label> none;
    w.family("brimvale_db_pool_connections_in_use", "gauge",
             "PostgreSQL connections leased to requests right now, over all workers.");
    w.sample("brimvale_db_pool_connections_in_use", none, g.pool_in_use);
    w.family("brimvale_db_pool_waiting", "gauge",
             "Requests waiting for a free PostgreSQL connection right now, over all workers.");
    w.sample("brimvale_db_pool_waiting", none, g.pool_waiting);
    w.family("brimvale_db_pool_connections_max", "gauge",
             "PostgreSQL connections the workers may open in all (DUNMERE_DB_MAX_CONNS shared out).");
    w.sample("brimvale_db_pool_connections_max", none, static_cast<std::uint64_t>(g.pool_max));
    w.family("brimvale_postgres_errors_total", "counter",
             "PostgreSQL operations that failed: connects, statements and waits for a connection.");
    w.sample("brimvale_postgres_errors_total", none, g.pg_errors);
    w.family("brimvale_redis_errors_total", "counter",
             "Redis commands that failed: connects, time-outs, error replies.");
    w.sample("brimvale_redis_errors_total", none, g.redis_errors);
    return out;
}

http::Router Service::setHandlers() {
    http::Router r;
    using V = bhttp::verb;
    auto bind = [this](asio::awaitable<void> (Service::*fn)(Context&)) {
        return [this, fn](Context& c) { return (this->*fn)(c); };
    };
    const std::string p = "/api/watchlist";
    r.add(V::get, p + "/health", bind(&Service::checkHealth));
    r.add(V::get, p + "/types", bind(&Service::listWatchlistTypes));
    r.add(V::get, p + "/watchlist", bind(&Service::listWatchlists));
    r.add(V::post, p + "/watchlist", bind(&Service::createWatchlist));
    r.add(V::get, p + "/watchlist/:watchlistID", bind(&Service::getWatchlist));
    r.add(V::put, p + "/watchlist/:watchlistID", bind(&Service::updateWatchlist));
    r.add(V::delete_, p + "/watchlist/:watchlistID", bind(&Service::deleteWatchlist));
    r.add(V::post, p + "/entry/:watchlistID", bind(&Service::createWatchlistEntry));
    r.add(V::get, p + "/entry/:watchlistID", bind(&Service::listWatchlistEntries));
    r.add(V::get, p + "/entry/:watchlistID/:watchlistEntryID", bind(&Service::getWatchlistEntry));
    r.add(V::put, p + "/entry/:watchlistID/:watchlistEntryID", bind(&Service::updateWatchlistEntry));
    r.add(V::delete_, p + "/entry/:watchlistID/:watchlistEntryID", bind(&Service::deleteWatchlistEntry));
    r.add(V::post, p + "/facial/entry/:watchlistID", bind(&Service::setFacialEntry));
    r.add(V::get, p + "/facial/entry/:watchlistID", bind(&Service::listFacialEntries));
    r.add(V::get, p + "/facial/entry/:watchlistID/:watchlistEntryID", bind(&Service::getFacialEntry));
    r.add(V::put, p + "/facial/entry/:watchlistID/:watchlistEntryID", bind(&Service::setFacialEntry));
    r.add(V::get, p + "/facial/entry/:watchlistID/:watchlistEntryID/:subentry", bind(&Service::getFacialEntryImage));
    r.add(V::delete_, p + "/facial/entry/:watchlistID/:watchlistEntryID", bind(&Service::deleteWatchlistEntry));
    r.add(V::get, p + "/miss/action/:watchlistTypeID", bind(&Service::getMissAction));
    r.add(V::put, p + "/miss/action/:watchlistTypeID", bind(&Service::setMissAction));
    r.add(V::get, p + "/updates", bind(&Service::getUpdates));
    return r;
}

asio::awaitable<void> Service::authHandler(Context& c) {
    std::string realm, role;
    if (auto cookie = http::find_cookie(c.request, "PHPSESSID")) {
        // The cookie path wins whenever the cookie is present, even empty.
        auto session = co_await Auth.CheckSession(http::decode_query_component(*cookie));
        if (!session) {
            ErrorResponseAuth(c);
            co_return;
        }
        realm = std::move(session->Realm);
        role = std::move(session->RoleID);
    } else {
        const std::string_view presented = c.header("X-session");
        if (!presented.empty() && constantTimeEquals(presented, globals.loginHeader)) {
            realm = c.header("X-realmid");
            role = c.header("X-roleid");
            if (realm.empty()) realm = kDefaultRealm;
            if (role.empty()) role = kDefaultRole;
        }
    }
    if (realm.empty() || role.empty()) {
        ErrorResponseAuth(c);
        co_return;
    }
    c.realm_id = std::move(realm);
    c.role_id = std::move(role);
    auto level = co_await Auth.GetPermissionLevel(c.role_id, claimOf(c));
    if (!level) {
        Store.logDBError(level.error());
        ErrorResponseDB(c, level.error());
        co_return;
    }
    c.permission = *level;
}

std::tuple<const std::string&, const std::string&, auth::PermissionLevel> Service::metaFromCtx(const Context& c) const {
    return {c.realm_id, c.role_id, c.permission};
}

asio::awaitable<void> Service::checkHealth(Context& c) {
    std::string checkid = c.query_value("checkid").value_or("");
    auto st = co_await Store.CheckHealth(claimOf(c));
    if (!st) {
        Store.logDBError(st.error());
        ErrorResponseDB(c, st.error());
        co_return;
    }
    StatusOKMap(c, {{"checkid", std::move(checkid)}, {"error", ""}});
}

}  // namespace brimvale::service
