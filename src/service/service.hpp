#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "auth/auth.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "http/budget.hpp"
#include "http/context.hpp"
#include "http/router.hpp"
#include "models/models.hpp"
#include "pg/session.hpp"
#include "runtime/runtime.hpp"
#include "store/sqlstore/store.hpp"
#include "util/json.hpp"
#include "util/logging.hpp"

namespace brimvale::service {

namespace asio = boost::asio;
using http::Context;

// Process-wide values read once at start (before the configuration), read-only afterwards.
struct Globals {
    std::int64_t defWatchlistTTLDays = -1;
    std::string loginHeader;
    std::size_t dbMaxConns = 8;
    std::size_t workerThreads = 0;  // 0: one per core
    std::optional<std::int64_t> metricsPort;  // the operators' metrics listener; off when empty
    std::size_t maxConnections = 32000;       // client connections open at once
    std::uint64_t headerMemory = 64u << 20;   // request header bytes held by all connections together
    std::uint64_t uploadMemory = 512u << 20;  // upload content held in memory by all uploads together
};
extern Globals globals;

// Who may call a route. The chain applies it: checkLevel and checkWatchlistPermission answer a
// caller it refuses with the route's documented answer.
struct Access {
    auth::PermissionLevel minLevel = 0;  // below it: 401 ...
    bool emptyListBelow = false;         // ... or, for the lists, 200 with an empty list
    // The path's watchlist must be in the caller's realm (404 otherwise), and a protected one
    // needs level 3 (401).
    bool watchlist = false;
};

class Service;

// One row of the route table.
struct Route {
    http::bhttp::verb method;
    std::string_view path;  // under /api/watchlist
    asio::awaitable<void> (Service::*handler)(Context&);
    Access access;
};

// What the service keeps for one request: its database session (the request's one pooled
// connection) and the access checks queued in it by the chain.
struct Call final : http::Context::State {
    Call(pg::Pool& pool, pg::Clock::time_point deadline, std::string tenant)
        : db(pool, deadline, std::move(tenant)) {}
    pg::Session db;
    std::optional<pg::Pending<auth::PermissionLevel>> level;  // the role lookup
    std::optional<pg::Pending<models::Watchlist>> watchlist;  // the path's watchlist, for the check
    const Access* access = nullptr;                           // the route's rule
    bool levelRead = false;
    bool checked = false;  // the rule was applied

    // A request that waits for its client holds no pooled connection meanwhile (unless it has a
    // transaction open).
    asio::awaitable<void> waiting_for_client() override { co_await db.idle(); }
};

class Service {
public:
    // Builds the Database, Store and auth Handler; opens nothing and cannot fail.
    Service(const config::Config& cfg, util::Logger& logger);
    ~Service();

    // Connects the databases over the workers and serves the routes on the listeners.
    util::Status Open(runtime::Workers& workers, runtime::Listeners& listeners);
    util::Status Close();
    http::Router setHandlers();
    // The route table: method, path, handler and who may call it.
    static const std::vector<Route>& routes();
    // The README's table of the routes, as the route table says.
    static std::string apiTable();
    // The metrics of the database side, for the metrics port.
    void writeGauges(util::metrics::TextWriter& w) const;

    // ---- pipeline steps and helpers
    asio::awaitable<void> authHandler(Context& c);
    // Ends the request's database session (after the chain, before the answer is written).
    asio::awaitable<void> finishCall(Context& c);
    // References into the request context, which outlives the handler.
    std::tuple<const std::string&, const std::string&, auth::PermissionLevel> metaFromCtx(const Context& c) const;
    // The route's minimum level: false when the caller is below it, and the request answered
    // (401, or the empty list of a list route). Reads the role lookup the chain queued.
    asio::awaitable<bool> checkLevel(Context& c);
    // The route's rule with the path's watchlist, loaded in the caller's realm by the chain; when
    // it returns nullopt the request has been answered.
    asio::awaitable<std::optional<models::Watchlist>> checkWatchlistPermission(Context& c);
    // Leaves out of a list the watchlists the caller may not reach (protected ones below level 3).
    void dropUnreachable(const Context& c, std::vector<models::Watchlist>& list) const;
    // Logs `what` followed by the record's "%+v" rendering, written straight into the log line: a
    // record with a text of megabytes is not copied into a message first. A line that long is
    // waited for (up to a second) until it is written and let go, before the request goes on to
    // take more memory for the same text; a slow log stream then slows the requests that write
    // such lines instead of queueing their megabytes.
    template <class Record>
    asio::awaitable<void> logRecord(std::string_view what, const Record& record) {
        util::LogLine line = logger.line(util::Level::info);
        line += what;
        append_plus_v(line, record);
        if (line.size() < util::kLargeLogLine) {
            logger.write(std::move(line));
            co_return;
        }
        auto written =
            std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, std::chrono::seconds(1));
        logger.write(std::move(line),
                     [written] { asio::post(written->get_executor(), [written] { written->cancel(); }); });
        (void)co_await written->async_wait(asio::as_tuple(asio::use_awaitable));
    }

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
    db::Database database_;

public:
    store::sqlstore::Store Store;
    auth::Handler Auth;

private:
    // The request's call state, made at the first use (by the authentication step).
    Call& call(Context& c);
    pg::Session& db(Context& c) { return call(c).db; }
    asio::awaitable<void> runRoute(const Route& route, Context& c);
    asio::awaitable<void> listEntries(Context& c, bool headersOnly);

    std::string endpoint;
    runtime::Listeners* listeners_ = nullptr;
    // Upload content held in memory by every request at once (see setFacialEntry).
    http::MemoryBudget uploads_;
    // Threads for work too long for an event loop (see util/offload.hpp), one per worker.
    std::unique_ptr<asio::thread_pool> cpu_;
};

// The expiry default of a new entry: now + TTLDays days when the watchlist has a retention, else
// none. A retention that would pass the last representable instant expires at that instant.
void setDefaultEntryExpDate(models::WatchlistEntry& wle, const models::Watchlist& wl);

// Largest request body read as JSON.
inline constexpr std::size_t kJsonBodyLimit = 32u << 20;

// Reads the JSON body (up to kJsonBodyLimit) into `out` as it arrives, with the rules of its
// read_json: the body is never held whole beside the record. A failure to read the body is
// reported before anything wrong in it, as when the body is read first.
template <class Record>
asio::awaitable<util::Status> readJsonBody(Context& c, Record& out) {
    util::json::Decoder decoder(json_target(out));
    auto read = co_await c.read_body_stream(
        [&decoder](std::string_view piece) {
            decoder.feed(piece);
            return util::Status{};
        },
        kJsonBodyLimit);
    if (!read) co_return read;
    co_return decoder.finish();
}
// Largest upload body (files beyond the memory budget are spooled to temporary files).
inline constexpr std::uint64_t kUploadBodyLimit = 256ull << 20;

}  // namespace brimvale::service
