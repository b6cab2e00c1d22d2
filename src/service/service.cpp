#include "service/service.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <variant>

#include "http/cookies.hpp"
#include "service/errors.hpp"
#include "store/errors.hpp"
#include "store/sqlstore/watchlists.hpp"
#include "util/metrics.hpp"
#include "util/offload.hpp"

namespace brimvale::service {

namespace bhttp = http::bhttp;

namespace {
// Stand in for an X-realmid or X-roleid that a login by X-session leaves empty; the cookie path
// does not use them.
constexpr std::string_view kDefaultRealm = "00000000-0000-0000-0000-000000000054";
constexpr std::string_view kDefaultRole = "00000000-0000-0000-0000-000000000035";
constexpr std::string_view kPrefix = "/api/watchlist";
// The niceness of the threads that decode and encode rows too large for an event loop (an entry of
// megabytes): under full load they get about a third of what a worker gets, so another realm's
// quick request is not queued behind them.
constexpr int kOffloadNice = 5;

// Same answer as a byte-for-byte comparison, with a running time that does not depend on where
// the values first differ.
bool constantTimeEquals(std::string_view a, std::string_view b) {
    // Differing lengths are recorded up front because the shorter text is padded with zeros below:
    // "a" against "a" plus a zero byte would otherwise compare equal.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        // Differences are gathered with OR instead of returning at the first one, which keeps the
        // loop at n rounds whatever the contents.
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

// The upload memory: an eighth is kept for uploads being stored (quick work) while others' content
// still arrives (lasting work); uploads come only from callers known by their realm.
util::FairShare::Limits uploadLimits(std::uint64_t bytes) {
    return {.capacity = bytes, .reserve = bytes / 8, .stranger_cap = 0};
}
// The answer memory: every answer being made is lasting work of its caller's realm, so no part of
// it is kept for quick work; when answers wait, the realm holding the least is served first.
util::FairShare::Limits answerLimits(std::uint64_t bytes) {
    return {.capacity = bytes, .reserve = 0, .stranger_cap = 0};
}

constexpr Access kAnyLevel{};
constexpr Access kRead{.minLevel = 1};
constexpr Access kWrite{.minLevel = 2};
// Lists answer a caller below their level with the empty list rather than a refusal.
constexpr Access kReadList{.minLevel = 1, .emptyListBelow = true};
}  // namespace

template <auto Answer, auto Prepare, auto Admit>
asio::awaitable<void> Service::runPhases(Service& self, const Route& route, Context& c) {
    using A = AnswerOf<decltype(Answer)>;
    typename A::State state{};
    Call& call = Service::call(c);
    call.db.set_work(route.work);
    if constexpr (std::is_same_v<typename A::GrantType, WatchlistGrant>) {
        auto watchlists = self.Store.Watchlists(call.db);
        call.watchlist.emplace(watchlists.Get(std::string(c.param("watchlistID")), call.realm));
    }
    if constexpr (!std::is_null_pointer_v<decltype(Prepare)>) co_await (self.*Prepare)(c, state);
    Rule rule(self, c, call, route.access);
    auto caller = co_await rule.checkLevel();
    if (!caller) co_return;
    if constexpr (!std::is_null_pointer_v<decltype(Admit)>) {
        if (!co_await (self.*Admit)(c, state, *caller)) co_return;
    }
    auto answer = [&](const typename A::GrantType& g) {
        if constexpr (A::stateful)
            return (self.*Answer)(c, state, g);
        else
            return (self.*Answer)(c, g);
    };
    if constexpr (std::is_same_v<typename A::GrantType, WatchlistGrant>) {
        auto wl = co_await rule.checkWatchlistPermission(*caller);
        if (!wl) co_return;
        co_await answer(*wl);
    } else {
        co_await answer(*caller);
    }
}

template <auto Answer, auto Prepare, auto Admit>
Route Service::route(bhttp::verb method, std::string_view path, Access access, util::Work work) {
    using A = AnswerOf<decltype(Answer)>;
    return Route{.method = method,
                 .path = path,
                 .access = access,
                 .run = &Service::runPhases<Answer, Prepare, Admit>,
                 .watchlist = std::is_same_v<typename A::GrantType, WatchlistGrant>,
                 .work = work};
}

const std::vector<Route>& Service::routes() {
    using V = bhttp::verb;
    using S = Service;
    constexpr auto kLasting = util::Work::lasting;
    static const std::vector<Route> table = {
        route<&S::checkHealth>(V::get, "/health", kAnyLevel),
        route<&S::listWatchlistTypes, &S::prepareTypes>(V::get, "/types", kAnyLevel, kLasting),
        route<&S::listWatchlists>(V::get, "/watchlist", kReadList, kLasting),
        route<&S::createWatchlist>(V::post, "/watchlist", kWrite),
        route<&S::getWatchlist>(V::get, "/watchlist/:watchlistID", kRead),
        // Changing a watchlist is a write: like every other write it needs level 2.
        route<&S::updateWatchlist, nullptr, &S::admitWatchlistChange>(V::put, "/watchlist/:watchlistID",
                                                                      kWrite),
        route<&S::deleteWatchlist, &S::prepareWatchlistDelete>(V::delete_, "/watchlist/:watchlistID", kWrite),
        route<&S::createWatchlistEntry, &S::prepareEntryWrite>(V::post, "/entry/:watchlistID", kWrite),
        route<&S::listWatchlistEntries>(V::get, "/entry/:watchlistID", kReadList, kLasting),
        route<&S::getWatchlistEntry>(V::get, "/entry/:watchlistID/:watchlistEntryID", kRead),
        route<&S::updateWatchlistEntry, &S::prepareEntryWrite>(
            V::put, "/entry/:watchlistID/:watchlistEntryID", kWrite),
        route<&S::deleteWatchlistEntry, &S::prepareEntryDelete>(
            V::delete_, "/entry/:watchlistID/:watchlistEntryID", kWrite),
        route<&S::setFacialEntry>(V::post, "/facial/entry/:watchlistID", kWrite),
        route<&S::listFacialEntries>(V::get, "/facial/entry/:watchlistID", kReadList, kLasting),
        route<&S::getFacialEntry>(V::get, "/facial/entry/:watchlistID/:watchlistEntryID", kRead),
        route<&S::setFacialEntry>(V::put, "/facial/entry/:watchlistID/:watchlistEntryID", kWrite),
        route<&S::getFacialEntryImage>(V::get, "/facial/entry/:watchlistID/:watchlistEntryID/:subentry",
                                       kRead),
        route<&S::deleteWatchlistEntry, &S::prepareEntryDelete>(
            V::delete_, "/facial/entry/:watchlistID/:watchlistEntryID", kWrite),
        route<&S::getMissAction, &S::prepareMissAction>(V::get, "/miss/action/:watchlistTypeID", kRead),
        route<&S::setMissAction, &S::prepareMissAction>(V::put, "/miss/action/:watchlistTypeID", kWrite),
        route<&S::getUpdates>(V::get, "/updates", kRead, kLasting),
    };
    return table;
}

std::string Service::apiTable() {
    std::string out = "| Method | Path | Level | Protected watchlist |\n|---|---|---|---|\n";
    for (const Route& r : routes()) {
        std::string level = r.access.minLevel == 0 ? "any" : std::to_string(r.access.minLevel);
        if (r.access.emptyListBelow) level += " (level 0 gets an empty list)";
        out += fmt::format("| {} | `{}` | {} | {} |\n", bhttp::to_string(r.method), r.path, level,
                           r.watchlist ? std::to_string(auth::kAdminLevel) : "");
    }
    return out;
}

Service::Service(const config::Config& cfg, const config::Globals& process, util::Logger& log)
    : Config(cfg),
      globals(process),
      logger(log),
      database_(Config.DB, Config.Redis),
      Store(database_, log),
      Auth(database_),
      endpoint(fmt::format("{}:{}", cfg.ServiceHost, cfg.ServicePort)),
      uploads_(uploadLimits(globals.uploadMemory)),
      answers_(answerLimits(globals.answerMemory)) {}

// cpu_ is declared last and so destroyed first: its threads are joined while Store and database_
// still exist.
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
    listeners.create(std::move(router), std::move(steps), std::move(options),
                     globals.metricsPort.has_value());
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
    // Null when Open did not get as far as the listeners; then only the database is closed.
    // Otherwise the listeners go first, since requests still running need the database.
    if (listeners_) {
        if (auto st = listeners_->shutdown(std::chrono::seconds(5)); !st) return st;
    }
    return database_.Close();
}

void Service::writeGauges(util::metrics::TextWriter& w) const {
    const db::Database::Gauges g = database_.gauges();
    struct Family {
        std::string_view name, type, help;
        std::variant<std::int64_t, std::uint64_t> value;
    };
    const Family families[] = {
        {"brimvale_db_pool_connections_in_use", "gauge",
         "PostgreSQL connections leased to requests right now, over all workers.", g.pool_in_use},
        {"brimvale_db_pool_waiting", "gauge",
         "Requests waiting for a free PostgreSQL connection right now, over all workers.", g.pool_waiting},
        {"brimvale_db_pool_connections_max", "gauge",
         "PostgreSQL connections the workers may open in all (DUNMERE_DB_MAX_CONNS shared out).",
         static_cast<std::uint64_t>(g.pool_max)},
        {"brimvale_postgres_errors_total", "counter",
         "PostgreSQL operations that failed: connects, statements and waits for a connection.", g.pg_errors},
        {"brimvale_redis_errors_total", "counter",
         "Redis commands that failed: connects, time-outs, error replies.", g.redis_errors},
    };
    const std::span<const util::metrics::Label> none;
    for (const Family& f : families) {
        w.family(f.name, f.type, f.help);
        std::visit([&](auto v) { w.sample(f.name, none, v); }, f.value);
    }
}

http::Router Service::setHandlers() {
    http::Router r;
    for (const Route& route : routes()) {
        r.add(route.method, std::string(kPrefix) + std::string(route.path),
              [this, &route](Context& c) { return route.run(*this, route, c); });
    }
    return r;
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
    auto state =
        std::make_unique<Call>(database_.DB(c.worker), c.deadline, std::move(realm), std::move(role));
    state->level.emplace(Auth.GetPermissionLevel(state->db, state->role));
    Call& call = *state;
    c.state = std::move(state);
    // A request for no route is answered 404 only once its caller is known.
    if (!c.routed) {
        static constexpr Access unrouted{};
        Rule rule(*this, c, call, unrouted);
        (void)co_await rule.checkLevel();
    }
}

asio::awaitable<void> Service::finishCall(Context& c) {
    // A request refused in authHandler may have no state. Testing c.state first keeps call(c) from
    // making a session only to finish it.
    if (c.state) co_await call(c).db.finish();
}

asio::awaitable<void> Service::checkHealth(Context& c, const Grant&) {
    std::string checkid = c.query_value("checkid").value_or("");
    auto st = co_await Store.CheckHealth(db(c));
    if (!st) {
        Store.logDBError(st.error());
        respondError(c, st.error());
        co_return;
    }
    StatusOKMap(c, {{"checkid", std::move(checkid)}, {"error", ""}});
}

}  // namespace brimvale::service
