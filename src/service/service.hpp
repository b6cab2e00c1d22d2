#pragma once
// The Service: the route table with its access rules, the chain's steps (authentication, the
// rule, the end of the request's database session) and the handlers in their phases.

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
#include "service/adapter.hpp"
#include "service/answer.hpp"
#include "service/errors.hpp"
#include "service/route.hpp"
#include "store/sqlstore/entries.hpp"
#include "store/sqlstore/store.hpp"
#include "store/sqlstore/watchlists.hpp"
#include "util/json.hpp"
#include "util/logging.hpp"

namespace brimvale::service {

namespace asio = boost::asio;
using http::Context;

// What the service keeps for one authenticated request: who the caller is, its database session
// (the request's one pooled connection) and the rule's own reads queued in it.
struct Call final : http::Context::State {
    Call(pg::Pool& pool, pg::Clock::time_point deadline, std::string realmId, std::string roleId)
        : realm(std::move(realmId)), role(std::move(roleId)), db(pool, deadline, realm) {}
    std::string realm;
    std::string role;
    pg::Session db;
    std::optional<pg::Pending<auth::PermissionLevel>> level;  // the role lookup
    std::optional<pg::Pending<models::Watchlist>> watchlist;  // the path's watchlist, for the rule

    // A request that waits for its client holds no pooled connection meanwhile (unless it has a
    // transaction open).
    asio::awaitable<void> waiting_for_client() override { co_await db.idle(); }
    // The request's shares of the process's resources count against its realm.
    std::string_view tenant() const noexcept override { return realm; }
};

// The route's rule applied to one request: the chain's part between a handler's phases. It reads
// the role lookup and the path's watchlist (queued with the handler's first statements) and
// answers a caller it refuses itself.
class Rule : pg::ReadPermit {
public:
    Rule(Service& service, Context& c, Call& call, const Access& access)
        : service_(service), c_(c), call_(call), access_(access) {}

    // The caller's level against the route's: the grant, or nullopt when the request has been
    // answered (401, or the empty list of a list route).
    asio::awaitable<std::optional<Grant>> checkLevel();
    // The path's watchlist, loaded in the caller's realm: the grant, or nullopt when the request
    // has been answered (404 for a watchlist not in the realm, 401 for a protected one below the
    // admin level, the database's failure).
    asio::awaitable<std::optional<WatchlistGrant>> checkWatchlistPermission(const Grant& caller);

private:
    Service& service_;
    Context& c_;
    Call& call_;
    const Access& access_;
    std::optional<models::Watchlist> loaded_;
};

class Service {
public:
    // Builds the Database, Store and auth Handler; opens nothing and cannot fail.
    Service(const config::Config& cfg, const config::Globals& globals, util::Logger& logger);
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
    // The caller as the rule allowed it: realm and role (references into the request's state,
    // which outlives the handler) and level.
    static std::tuple<const std::string&, const std::string&, auth::PermissionLevel> metaFromCtx(
        const Grant& g) {
        return {g.realm(), g.role(), g.level()};
    }
    // Leaves out of a list the watchlists the caller may not reach (protected ones below level 3).
    static void dropUnreachable(const Grant& g, std::vector<models::Watchlist>& list);
    // Logs `what` followed by the record's "%+v" rendering, written straight into the log line: a
    // record with a text of megabytes is not copied into a message first.
    template <class Record>
    asio::awaitable<void> logRecord(std::string_view what, const Record& record) {
        util::LogLine line = logger.line(util::Level::info);
        line += what;
        append_plus_v(line, record);
        co_await writeLogLine(std::move(line));
    }
    // Writes a line built in place. A long one is waited for (up to a second) until it is written
    // and let go, before the request goes on to take more memory for the same text; a slow log
    // stream then slows the requests that write such lines instead of queueing their megabytes.
    asio::awaitable<void> writeLogLine(util::LogLine line) {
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

    // ---- handlers, in their phases (see AnswerOf in route.hpp), with what each keeps between them
    struct TypesRead {
        std::optional<pg::Pending<std::vector<models::WatchlistType>>> types;
    };
    struct WatchlistChange {
        WatchlistAdapter adapter;
    };
    struct WatchlistDelete {
        std::optional<store::sqlstore::Watchlists> watchlists;  // holding the row's lock
    };
    struct EntryWrite {
        std::optional<store::sqlstore::WatchlistEntries> entries;  // holding the watchlist
        WatchlistEntryAdapter adapter;
        util::Status decoded;  // of the body, answered once the rule passed
    };
    struct MissActionRead {
        util::Result<std::int64_t> type = 0;  // the path's type
        std::optional<pg::Pending<models::MissAction>> found;
    };

    asio::awaitable<void> checkHealth(Context& c, const Grant& g);
    asio::awaitable<void> prepareTypes(Context& c, TypesRead& s);
    asio::awaitable<void> listWatchlistTypes(Context& c, TypesRead& s, const Grant& g);
    asio::awaitable<void> listWatchlists(Context& c, const Grant& g);
    asio::awaitable<void> createWatchlist(Context& c, const Grant& g);
    asio::awaitable<void> getWatchlist(Context& c, const WatchlistGrant& g);
    asio::awaitable<bool> admitWatchlistChange(Context& c, WatchlistChange& s, const Grant& g);
    asio::awaitable<void> updateWatchlist(Context& c, WatchlistChange& s, const WatchlistGrant& g);
    asio::awaitable<void> prepareWatchlistDelete(Context& c, WatchlistDelete& s);
    asio::awaitable<void> deleteWatchlist(Context& c, WatchlistDelete& s, const WatchlistGrant& g);
    asio::awaitable<void> getUpdates(Context& c, const Grant& g);
    asio::awaitable<void> prepareEntryWrite(Context& c, EntryWrite& s);
    asio::awaitable<void> createWatchlistEntry(Context& c, EntryWrite& s, const WatchlistGrant& g);
    asio::awaitable<void> listWatchlistEntries(Context& c, const WatchlistGrant& g);
    asio::awaitable<void> getWatchlistEntry(Context& c, const WatchlistGrant& g);
    asio::awaitable<void> updateWatchlistEntry(Context& c, EntryWrite& s, const WatchlistGrant& g);
    asio::awaitable<void> prepareEntryDelete(Context& c, EntryWrite& s);
    asio::awaitable<void> deleteWatchlistEntry(Context& c, EntryWrite& s, const WatchlistGrant& g);
    asio::awaitable<void> setFacialEntry(Context& c, const WatchlistGrant& g);
    asio::awaitable<void> listFacialEntries(Context& c, const WatchlistGrant& g);
    asio::awaitable<void> getFacialEntry(Context& c, const WatchlistGrant& g);
    asio::awaitable<void> getFacialEntryImage(Context& c, const WatchlistGrant& g);
    asio::awaitable<void> prepareMissAction(Context& c, MissActionRead& s);
    asio::awaitable<void> getMissAction(Context& c, MissActionRead& s, const Grant& g);
    asio::awaitable<void> setMissAction(Context& c, MissActionRead& s, const Grant& g);

    const config::Config Config;
    // The process-wide values read at start beside the configuration record.
    const config::Globals globals;

private:
    util::Logger& logger;
    db::Database database_;

public:
    store::sqlstore::Store Store;
    auth::Handler Auth;

private:
    friend class Rule;
    // The request's call state, made by the authentication step.
    static Call& call(Context& c) { return static_cast<Call&>(*c.state); }
    static pg::Session& db(Context& c) { return call(c).db; }
    // A route's phases around its rule (see AnswerOf); the route table holds one per route.
    template <auto Answer, auto Prepare, auto Admit>
    static asio::awaitable<void> runPhases(Service& self, const Route& route, Context& c);
    template <auto Answer, auto Prepare = nullptr, auto Admit = nullptr>
    static Route route(http::bhttp::verb method, std::string_view path, Access access,
                       util::Work work = util::Work::quick);
    asio::awaitable<void> listEntries(Context& c, const WatchlistGrant& g, bool headersOnly);
    asio::awaitable<void> getEntry(Context& c, const WatchlistGrant& g, bool headersOnly);
    asio::awaitable<void> writeEntry(Context& c, EntryWrite& s, const WatchlistGrant& g, bool update);
    // Answers the list of `rows` while they are read: each record as `write` encodes it, in the
    // order the rows come.
    template <class Record, class Write>
    asio::awaitable<void> streamList(Context& c, const Grant& g, store::sqlstore::RecordStream<Record>& rows,
                                     Write write);

    std::string endpoint;
    runtime::Listeners* listeners_ = nullptr;
    // Upload content held in memory by every request at once (see setFacialEntry).
    http::MemoryBudget uploads_;
    // Memory held by every answer being made at once (see takeAnswerMemory).
    http::MemoryBudget answers_;
    // Threads for work too long for an event loop (see util/offload.hpp), one per worker.
    std::unique_ptr<asio::thread_pool> cpu_;
};

// The expiry default of a new entry: now + TTLDays days when the watchlist has a retention, else
// none. A retention that would pass the last representable instant expires at that instant.
void setDefaultEntryExpDate(models::WatchlistEntry& wle, const models::Watchlist& wl);

template <class Record, class Write>
asio::awaitable<void> Service::streamList(Context& c, const Grant& g,
                                          store::sqlstore::RecordStream<Record>& rows, Write write) {
    auto share = co_await takeAnswerMemory(answers_, c, kAnswerShare, true);
    if (!share) {
        respondError(c, noAnswerMemory(answers_, kAnswerShare));
        co_return;
    }
    rows.open(g);
    ListAnswer answer(c, answers_, std::move(*share));
    // Each batch of rows is encoded, then the next one is asked for before the slice is sent: once
    // the rows are all in, the connection goes back before the rest of the answer goes out, and a
    // slow client holds it no longer than the reading of the rows needs.
    auto batch = co_await rows.next();
    while (batch && *batch) {
        const pg::Rows got = std::move(**batch);
        util::Status read;
        co_await answer.encode(cpu_.get(), got.bytes(), [&](util::json::Writer& w) {
            auto records = rows.read(got);
            if (!records) {
                read = util::fail(std::move(records).error());
                return;
            }
            for (auto& r : *records) write(w, std::move(r));
        });
        if (!read) {
            answer.fail(read.error());
            co_return;
        }
        batch = co_await rows.next();
        if (batch && !*batch) co_await db(c).idle();
        if (!co_await answer.flush()) co_return;
    }
    if (!batch) {
        answer.fail(batch.error());
        co_return;
    }
    co_await answer.finish();
}

// Largest request body read as JSON.
inline constexpr std::size_t kJsonBodyLimit = 32u << 20;

// Reads the JSON body (up to kJsonBodyLimit) into `out` as it arrives, with the rules of its
// read_json: the body is never held whole beside the record. A failure to read the body is
// reported before anything wrong in it, as when the body is read first.
// Any failure is the caller's bad input named `subject`.
template <class Record>
asio::awaitable<util::Status> readJsonBody(Context& c, Record& out, std::string subject) {
    util::json::Decoder decoder(json_target(out));
    auto read = co_await c.read_body_stream(
        [&decoder](std::string_view piece) {
            decoder.feed(piece);
            return util::Status{};
        },
        kJsonBodyLimit);
    if (read) read = decoder.finish();
    if (!read) co_return util::refuse(util::ErrorKind::badInput, std::move(subject), std::move(read).error());
    co_return read;
}
// Largest upload body (files beyond the memory budget are spooled to temporary files).
inline constexpr std::uint64_t kUploadBodyLimit = 256ull << 20;

}  // namespace brimvale::service
