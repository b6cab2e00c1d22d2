#include "service/service.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include "http/cookies.hpp"
#include "service/errors.hpp"
#include "store/errors.hpp"
#include "store/sqlstore/watchlists.hpp"
#include "util/metrics.hpp"
#include "util/offload.hpp"

namespace brimvale::service {

namespace bhttp = http::bhttp;

Globals globals;

namespace {
constexpr std::string_view kDefaultRealm = "00000000-0000-0000-0000-000000000054";
constexpr std::string_view kDefaultRole = "00000000-0000-0000-0000-000000000035";
constexpr std::string_view kPrefix = "/api/watchlist";
// The niceness of the threads that turn large polls into answers: under full load they get about
// a third of what a worker gets, so another realm's quick request is not queued behind them.
constexpr int kOffloadNice = 5;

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

constexpr Access kAnyLevel{};
constexpr Access kReadList{1, true, false};
constexpr Access kRead{1, false, false};
constexpr Access kWrite{2, false, false};
constexpr Access kReadWatchlistList{1, true, true};
constexpr Access kReadWatchlist{1, false, true};
constexpr Access kWriteWatchlist{2, false, true};
}  // namespace

const std::vector<Route>& Service::routes() {
    using V = bhttp::verb;
    using S = Service;
    static const std::vector<Route> table = {
        {V::get, "/health", &S::checkHealth, kAnyLevel},
        {V::get, "/types", &S::listWatchlistTypes, kAnyLevel},
        {V::get, "/watchlist", &S::listWatchlists, kReadList},
        {V::post, "/watchlist", &S::createWatchlist, kWrite},
        {V::get, "/watchlist/:watchlistID", &S::getWatchlist, kReadWatchlist},
        // Changing a watchlist is a write: like every other write it needs level 2.
        {V::put, "/watchlist/:watchlistID", &S::updateWatchlist, kWriteWatchlist},
        {V::delete_, "/watchlist/:watchlistID", &S::deleteWatchlist, kWriteWatchlist},
        {V::post, "/entry/:watchlistID", &S::createWatchlistEntry, kWriteWatchlist},
        {V::get, "/entry/:watchlistID", &S::listWatchlistEntries, kReadWatchlistList},
        {V::get, "/entry/:watchlistID/:watchlistEntryID", &S::getWatchlistEntry, kReadWatchlist},
        {V::put, "/entry/:watchlistID/:watchlistEntryID", &S::updateWatchlistEntry, kWriteWatchlist},
        {V::delete_, "/entry/:watchlistID/:watchlistEntryID", &S::deleteWatchlistEntry, kWriteWatchlist},
        {V::post, "/facial/entry/:watchlistID", &S::setFacialEntry, kWriteWatchlist},
        {V::get, "/facial/entry/:watchlistID", &S::listFacialEntries, kReadWatchlistList},
        {V::get, "/facial/entry/:watchlistID/:watchlistEntryID", &S::getFacialEntry, kReadWatchlist},
        {V::put, "/facial/entry/:watchlistID/:watchlistEntryID", &S::setFacialEntry, kWriteWatchlist},
        {V::get, "/facial/entry/:watchlistID/:watchlistEntryID/:subentry", &S::getFacialEntryImage,
         kReadWatchlist},
        {V::delete_, "/facial/entry/:watchlistID/:watchlistEntryID", &S::deleteWatchlistEntry,
         kWriteWatchlist},
        {V::get, "/miss/action/:watchlistTypeID", &S::getMissAction, kRead},
        {V::put, "/miss/action/:watchlistTypeID", &S::setMissAction, kWrite},
        {V::get, "/updates", &S::getUpdates, kRead},
    };
    return table;
}

std::string Service::apiTable() {
    std::string out = "| Method | Path | Level | Protected watchlist |\n|---|---|---|---|\n";
    for (const Route& r : routes()) {
        std::string level = r.access.minLevel == 0 ? "any" : std::to_string(r.access.minLevel);
        if (r.access.emptyListBelow) level += " (level 0 gets an empty list)";
        out += fmt::format("| {} | `{}` | {} | {} |\n", bhttp::to_string(r.method), r.path, level,
                           r.access.watchlist ? "3" : "");
    }
    return out;
}

Service::Service(const config::Config& cfg, util::Logger& log)
    : Config(cfg),
      logger(log),
      database_(Config.DB, Config.Redis),
      Store(database_, log),
      Auth(database_),
      endpoint(fmt::format("{}:{}", cfg.ServiceHost, cfg.ServicePort)),
      uploads_(globals.uploadMemory) {}

Service::~Service() = default;

util::Status Service::Open(runtime::Workers& workers, runtime::Listeners& listeners) {
    if (auto st = database_.Connect(workers.contexts(), globals.dbMaxConns); !st) return st;
    if (!Config.Redis.Sentinels.empty()) {
        // The dump shows the plain Redis address, which is not used then: say what is.
        std::string sentinels;
        for (const auto& s : Config.Redis.Sentinels)
            sentinels += fmt::format("{}{}:{}", sentinels.empty() ? "" : ",", s.Host, s.Port);
        logger.info(fmt::format("sessions from the Redis master \"{}\" named by the Sentinels {}",
                                Config.Redis.MasterName, sentinels));
    }
    cpu_ = std::make_unique<asio::thread_pool>(workers.contexts().size());
    util::lower_priority(*cpu_, workers.contexts().size(), kOffloadNice);
    Store.setCpuPool(*cpu_);
    logger.info("service started");

    http::Router router = setHandlers();
    std::vector<http::Handler> steps;
    steps.push_back([this](Context& c) { return authHandler(c); });
    listeners_ = &listeners;
    http::ServerOptions options;
    options.finish = [this](Context& c) { return finishCall(c); };
    options.max_connections = globals.maxConnections;
    if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        options.max_connections =
            config::connectionsWithinFileLimit(globals.maxConnections, files.rlim_cur, globals.dbMaxConns);
        if (options.max_connections < globals.maxConnections)
            logger.info(fmt::format("connections limited to {} by the open-file limit of {}",
                                    options.max_connections, files.rlim_cur));
    }
    options.header_budget = globals.headerMemory;
    listeners.create(std::move(router), std::move(steps), std::move(options), globals.metricsPort.has_value());
    logger.info(fmt::format("TTL_DAYS: {}", globals.defWatchlistTTLDays));

    if (auto st = listeners.listen(Config.ServiceHost, Config.ServicePort); !st) return st;
    if (globals.metricsPort) {
        auto gauges = [this](util::metrics::TextWriter& w) { writeGauges(w); };
        if (auto st = listeners.listenMetrics(Config.ServiceHost, *globals.metricsPort, gauges); !st)
            return st;
    }
    listeners.start();
    if (globals.metricsPort)
        logger.info(fmt::format("metrics listening on {}:{}", Config.ServiceHost, listeners.metricsPort()));
    return {};
}

util::Status Service::Close() {
    logger.info("service stopped");
    if (listeners_) {
        if (auto st = listeners_->shutdown(std::chrono::seconds(5)); !st) return st;
    }
    return database_.Close();
}

void Service::writeGauges(util::metrics::TextWriter& w) const {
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
}

http::Router Service::setHandlers() {
    http::Router r;
    for (const Route& route : routes()) {
        r.add(route.method, std::string(kPrefix) + std::string(route.path),
              [this, &route](Context& c) { return runRoute(route, c); });
    }
    return r;
}

Call& Service::call(Context& c) {
    if (!c.state) c.state = std::make_unique<Call>(database_.DB(c.worker), c.deadline, c.realm_id);
    return static_cast<Call&>(*c.state);
}

// The route's handler behind its checks. The role lookup (queued by authHandler) and the path's
// watchlist are only sent here, not read: the handler queues its own reads too, and all of them
// go to the database in one round trip when the handler applies the route's rule.
asio::awaitable<void> Service::runRoute(const Route& route, Context& c) {
    Call& state = call(c);
    state.access = &route.access;
    if (route.access.watchlist) {
        auto watchlists = Store.Watchlists(state.db);
        state.watchlist.emplace(watchlists.Get(std::string(c.param("watchlistID")), c.realm_id));
    }
    co_await (this->*route.handler)(c);
    if (!state.checked && !c.responded) {
        // Every handler applies its route's rule before it answers; one that did not is a fault.
        logger.error(
            fmt::format("handler of {} {} answered without its access check", c.method(), route.path));
        c.stop();
        c.response = {};
        c.response.result(bhttp::status::internal_server_error);
        c.responded = true;
    }
}

asio::awaitable<void> Service::authHandler(Context& c) {
    std::string realm, role;
    if (auto cookie = http::find_cookie(c.request, "PHPSESSID")) {
        // The cookie path wins whenever the cookie is present, even empty.
        auto session =
            co_await Auth.CheckSession(database_.Redis(c.worker), http::decode_query_component(*cookie));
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
    Call& state = call(c);
    state.level.emplace(Auth.GetPermissionLevel(state.db, c.role_id));
    // A request for no route is answered 404 only once its caller is known.
    if (!c.routed) {
        static constexpr Access unrouted{};
        state.access = &unrouted;
        (void)co_await checkLevel(c);
    }
}

asio::awaitable<void> Service::finishCall(Context& c) {
    if (c.state) co_await call(c).db.finish();
}

std::tuple<const std::string&, const std::string&, auth::PermissionLevel> Service::metaFromCtx(const Context& c) const {
    return {c.realm_id, c.role_id, c.permission};
}

asio::awaitable<void> Service::checkHealth(Context& c) {
    std::string checkid = c.query_value("checkid").value_or("");
    if (!co_await checkLevel(c)) co_return;
    auto st = co_await Store.CheckHealth(db(c));
    if (!st) {
        Store.logDBError(st.error());
        ErrorResponseDB(c, st.error());
        co_return;
    }
    StatusOKMap(c, {{"checkid", std::move(checkid)}, {"error", ""}});
}

}  // namespace brimvale::service
