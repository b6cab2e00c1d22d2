#include <libpq-fe.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <unordered_map>

#include "pg/cancel.hpp"
#include "pg/connection.hpp"
#include "pg/pg.hpp"
#include "util/metrics.hpp"

namespace brimvale::pg {

namespace {

// libpq keeps its buffers as large as the largest statement or result row it ever carried. A
// connection that carried more than this is closed once it has sat idle for kLargeLinger, so that
// an idle service gives that memory back; an image of the usual size stays well below it.
constexpr std::size_t kKeptMessageBytes = 1u << 20;
// Long enough for the next large request of a realm that sends them back to back to find the
// connection still open: opening one costs the server a new backend and this thread an
// authentication, both while the server is busy with that realm's large work.
constexpr auto kLargeLinger = std::chrono::seconds(2);

// How far past its deadline a ROLLBACK may run: the connection is otherwise lost to the pool.
constexpr auto kRollbackGrace = std::chrono::seconds(1);

util::Error closed_error(std::source_location where = std::source_location::current()) {
    return util::Error("database connection pool is closed", where);
}

}  // namespace

std::size_t pool_reserve(std::size_t max_conns) noexcept {
    return max_conns < 2 ? 0 : std::max<std::size_t>(1, max_conns / 4);
}

struct Pool::Impl {
    Impl(asio::any_io_executor e, std::string conninfo, std::size_t max)
        : ex(std::move(e)),
          max_conns(std::max<std::size_t>(max, 1)),
          // A caller of no realm (the pool's own check at start) is the stranger; it may use the
          // whole pool, as there is no other.
          share(util::FairShare::Limits{
              .capacity = max_conns, .reserve = pool_reserve(max_conns), .stranger_cap = max_conns}) {
        auto parsed = parse_conninfo(conninfo, [](const char* name) { return std::getenv(name); });
        if (parsed) {
            settings = std::make_shared<const ConnectSettings>(std::move(*parsed));
        } else {
            settings_error = std::move(parsed).error();
        }
    }

    ~Impl() {
        wake_all_closed();
        trim_timer.cancel();
    }

    // What `realm` starts on: an idle connection, or nullptr for a slot to open one in (then
    // counted in `open`). Its own idle connection first, then the connection just given back when
    // it is large (opening a replacement costs the server a new backend and us an
    // authentication) or the pool is full, then a fresh slot, then another realm's idle one: warm
    // connections stay with the realms that use them. A realm whose results are large has its
    // connections closed soon after (see kKeptMessageBytes); had it taken another realm's warm
    // connection, that realm's next quick caller would wait for a connection to be opened on a
    // server busy with the large work (hundreds of milliseconds, as measured).
    std::unique_ptr<Connection> take_for(std::string_view realm) {
        if (auto c = take_idle(&realm)) return c;
        if (returned != nullptr && (returned_large || open == max_conns)) {
            if (auto c = take_this(returned)) return c;
        }
        if (open == max_conns) {
            if (auto c = take_idle(nullptr)) return c;
        }
        // A slot: one never opened, or one that an idle connection the server had dropped left.
        ++open;
        return nullptr;
    }

    // Takes the most recently used idle connection (of `realm`, when given) that the server has
    // not dropped meanwhile. The one just given back needs no such check: it has just served.
    std::unique_ptr<Connection> take_idle(const std::string_view* realm) {
        for (std::size_t k = idle.size(); k-- > 0;) {
            if (realm != nullptr && idle[k]->last_realm != *realm) continue;
            auto c = std::move(idle[k]);
            idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(k));
            const bool fresh = c.get() == returned;
            if (fresh) returned = nullptr;
            if (fresh || c->still_alive()) return c;
            --open;
        }
        return nullptr;
    }
    std::unique_ptr<Connection> take_this(Connection* which) {
        for (std::size_t k = 0; k < idle.size(); ++k) {
            if (idle[k].get() != which) continue;
            auto c = std::move(idle[k]);
            idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(k));
            returned = nullptr;
            return c;
        }
        return nullptr;
    }

    void put_back(std::unique_ptr<Connection> conn);

    // Closes the idle connections whose time is up (Connection::close_idle_at) and waits for the
    // next one's.
    void trim_idle();
    void arm_trim(Clock::time_point at);

    // A unit of `realm` (a lease, or a slot being opened) is no longer held.
    void release_unit(std::string_view realm) { share.give_back(realm, 1); }

    void free_slot() {
        --open;
        dispatch();
    }

    // Hands free connections (or slots to open one in) to waiters, in the order the fair-share
    // rule serves them.
    void dispatch();

    // Takes a waiter out of the queue (it leaves without a connection).
    void remove(detail::Waiter* w);

    void wake_all_closed();

    // Gives a reserved slot back unless a connection ended up in it.
    struct SlotGuard {
        Impl* pool;
        std::string_view realm;
        std::weak_ptr<void> alive;
        bool armed = true;
        ~SlotGuard() {
            if (!armed || alive.expired()) return;
            pool->release_unit(realm);
            pool->free_slot();
        }
    };

    // Opens a connection in a slot already counted in `open` and in the realm's share.
    asio::awaitable<util::Result<Lease>> open_in_slot(Pool* self, std::string realm,
                                                      Clock::time_point deadline);

    asio::any_io_executor ex;
    std::shared_ptr<const ConnectSettings> settings;
    std::optional<util::Error> settings_error;
    std::size_t max_conns;
    std::vector<std::unique_ptr<Connection>> idle;
    // What each realm holds (leases and slots being opened) and the claims waiting, by the rule.
    util::FairShare share;
    std::unordered_map<util::FairShare::Ticket, detail::Waiter*> waiters;
    std::size_t open = 0;  // idle, leased and connecting
    // The connection put_back is handing on (idle until a waiter takes it), and whether it is large.
    Connection* returned = nullptr;
    bool returned_large = false;
    bool closed = false;
    std::shared_ptr<void> alive = std::make_shared<int>(0);
    std::shared_ptr<Canceller> canceller = std::make_shared<Canceller>();
    asio::steady_timer trim_timer{ex};
    Clock::time_point trim_at = Clock::time_point::max();  // when trim_timer fires; max: not armed

    // Written on the pool's thread only, read by metrics scrapes.
    util::metrics::OwnedGauge in_use;
    util::metrics::OwnedGauge waiting;
    util::metrics::OwnedCounter errors;

    // Counts a caller as waiting for as long as it is suspended in acquire, however it leaves.
    struct WaitingMark {
        Impl* pool;
        std::weak_ptr<void> alive;
        WaitingMark(Impl* p) : pool(p), alive(p->alive) { pool->waiting.add(1); }
        ~WaitingMark() {
            if (!alive.expired()) pool->waiting.add(-1);
        }
        WaitingMark(const WaitingMark&) = delete;
        WaitingMark& operator=(const WaitingMark&) = delete;
    };
};

namespace detail {

// A caller queued for a connection. dispatch() hands it a connection (or the right to open one),
// already counted for its realm, and wakes it by cancelling its timer.
struct Waiter {
    Waiter(Pool::Impl* p, std::string_view r, asio::any_io_executor ex)
        : pool(p), realm(r), pool_alive(p->alive), timer(std::move(ex)) {}
    ~Waiter() {
        // Only reached with something pending when the waiting coroutine was destroyed unresumed.
        if (pool_alive.expired()) return;
        if (queued) pool->remove(this);
        if (conn) {
            pool->release_unit(realm);
            pool->put_back(std::move(conn));
        } else if (may_open) {
            pool->release_unit(realm);
            pool->free_slot();
        }
    }
    Pool::Impl* pool;
    std::string realm;
    std::weak_ptr<void> pool_alive;
    asio::steady_timer timer;
    std::unique_ptr<Connection> conn;
    util::FairShare::Ticket ticket = 0;
    bool may_open = false;
    bool closed = false;
    bool queued = false;
};

}  // namespace detail

void Pool::Impl::put_back(std::unique_ptr<Connection> conn) {
    if (closed || !conn->reusable()) {
        conn.reset();
        --open;
        dispatch();
        return;
    }
    // A connection with large buffers serves whoever waits for one right now, but it is not kept
    // idle for long. Large statements (long texts, uploads) are written once; the realms that send
    // large results back to back are the ones a lingering connection serves.
    const bool large = conn->largest_message() > kKeptMessageBytes;
    Connection* c = conn.get();
    idle.push_back(std::move(conn));
    returned = c;
    returned_large = large;
    dispatch();
    if (returned == c && large) {
        // Nobody took it: it lingers, or goes at once.
        if (c->largest_statement() > kKeptMessageBytes) {
            take_this(c).reset();
            --open;
        } else {
            c->close_idle_at = Clock::now() + kLargeLinger;
            arm_trim(c->close_idle_at);
        }
    }
    returned = nullptr;
}

void Pool::Impl::arm_trim(Clock::time_point at) {
    if (at >= trim_at) return;
    trim_at = at;
    trim_timer.expires_at(at);
    trim_timer.async_wait(
        [this, alive = std::weak_ptr<void>(this->alive)](const boost::system::error_code& ec) {
            if (ec || alive.expired()) return;
            trim_at = Clock::time_point::max();
            trim_idle();
        });
}

void Pool::Impl::trim_idle() {
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    const std::size_t before = idle.size();
    std::erase_if(idle, [&](const std::unique_ptr<Connection>& c) {
        if (c->close_idle_at <= now) return true;
        next = std::min(next, c->close_idle_at);
        return false;
    });
    open -= before - idle.size();
    if (next != Clock::time_point::max()) arm_trim(next);
}

void Pool::Impl::dispatch() {
    if (closed || waiters.empty()) return;
    const util::FairShare::Served served = share.grant();
    // Those past their deadline wake by their own timers and leave.
    for (auto t : served.expired) {
        auto it = waiters.find(t);
        it->second->queued = false;
        waiters.erase(it);
    }
    for (auto t : served.granted) {
        auto it = waiters.find(t);
        detail::Waiter* w = it->second;
        waiters.erase(it);
        w->queued = false;
        w->conn = take_for(w->realm);
        w->may_open = !w->conn;
        w->timer.cancel();
    }
}

void Pool::Impl::remove(detail::Waiter* w) {
    if (!w->queued) return;
    w->queued = false;
    share.cancel(w->ticket);
    waiters.erase(w->ticket);
    // It may have been the claim holding up those behind it.
    dispatch();
}

void Pool::Impl::wake_all_closed() {
    for (auto& [ticket, w] : waiters) {
        share.cancel(ticket);
        w->queued = false;
        w->closed = true;
        w->timer.cancel();
    }
    waiters.clear();
}

asio::awaitable<util::Result<Lease>> Pool::Impl::open_in_slot(Pool* self, std::string realm,
                                                              Clock::time_point deadline) {
    SlotGuard guard{this, realm, alive};
    if (!settings) co_return util::fail(*settings_error);
    std::weak_ptr<void> still_here = alive;
    auto conn = co_await Connection::open(ex, settings, deadline);
    if (still_here.expired()) co_return util::fail(closed_error());
    if (!conn) {
        errors.add();
        co_return util::fail(std::move(conn).error());
    }
    if (closed) co_return util::fail(closed_error());
    guard.armed = false;
    (*conn)->home = alive;
    (*conn)->set_canceller(canceller);
    co_return Lease(self, std::move(*conn), std::move(realm), deadline);
}

// ---- Lease ------------------------------------------------------------------------------------

Lease::Lease(Pool* pool, std::unique_ptr<Connection> conn, std::string realm, Clock::time_point deadline)
    : pool_(pool), conn_(std::move(conn)), realm_(std::move(realm)), deadline_(deadline) {
    if (pool_ != nullptr && conn_) pool_->impl_->in_use.add(1);
}

Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      conn_(std::move(other.conn_)),
      realm_(std::move(other.realm_)),
      deadline_(other.deadline_) {}

// A connection whose pool is gone was counted by that pool only.
void Lease::give_back() noexcept {
    if (!conn_) return;
    if (pool_ != nullptr && !conn_->home.expired()) {
        Pool::Impl* im = pool_->impl_.get();
        im->in_use.add(-1);
        conn_->last_realm.assign(realm_);
        im->release_unit(realm_);
        im->put_back(std::move(conn_));
    } else {
        conn_.reset();
    }
}

Lease& Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        give_back();
        pool_ = std::exchange(other.pool_, nullptr);
        conn_ = std::move(other.conn_);
        realm_ = std::move(other.realm_);
        deadline_ = other.deadline_;
    }
    return *this;
}

Lease::~Lease() { give_back(); }

void Lease::count_failure() noexcept {
    if (pool_ != nullptr && conn_ && !conn_->home.expired()) pool_->impl_->errors.add();
}

asio::awaitable<util::Result<Rows>> Lease::run(std::string_view sql, const Params* params, bool binary,
                                               Clock::time_point deadline) {
    if (!conn_) co_return util::fail("no database connection leased");
    auto rows = co_await conn_->exec(sql, params, binary, deadline);
    if (!rows && pool_ != nullptr && !conn_->home.expired()) pool_->impl_->errors.add();
    co_return std::move(rows);
}

asio::awaitable<util::Result<Rows>> Lease::query(std::string_view sql, const Params& params) {
    co_return co_await run(sql, &params, false, deadline_);
}

asio::awaitable<util::Result<Rows>> Lease::query_binary(std::string_view sql, const Params& params) {
    co_return co_await run(sql, &params, true, deadline_);
}

asio::awaitable<util::Result<Rows>> Lease::simple(std::string_view sql) {
    co_return co_await run(sql, nullptr, false, deadline_);
}

asio::awaitable<void> Lease::rollback() {
    Connection* c = conn_.get();
    if (c == nullptr || !c->can_send()) co_return;
    if (PQtransactionStatus(c->native()) == PQTRANS_IDLE) co_return;
    (void)co_await run("ROLLBACK", nullptr, false, std::max(deadline_, Clock::now() + kRollbackGrace));
}

// ---- Pool -------------------------------------------------------------------------------------

Pool::Pool(asio::any_io_executor ex, std::string conninfo, std::size_t max_conns)
    : impl_(std::make_unique<Impl>(std::move(ex), std::move(conninfo), max_conns)) {}

Pool::~Pool() { close(); }

asio::awaitable<util::Result<Lease>> Pool::acquire(Claim claim) {
    Impl* im = impl_.get();
    if (im->closed) co_return util::fail(closed_error());
    const util::FairShare::Claim unit{claim.realm, 1, claim.work, claim.deadline};
    // A realm's callers are served in order: none passes one of its own that waits.
    if (im->share.try_take(unit)) {
        if (auto c = im->take_for(claim.realm))
            co_return Lease(this, std::move(c), std::string(claim.realm), claim.deadline);
        co_return co_await im->open_in_slot(this, std::string(claim.realm), claim.deadline);
    }

    std::weak_ptr<void> alive = im->alive;
    detail::Waiter w(im, claim.realm, im->ex);
    w.ticket = im->share.enqueue(unit);
    im->waiters.emplace(w.ticket, &w);
    w.queued = true;
    w.timer.expires_at(claim.deadline);
    boost::system::error_code ec;
    try {
        Impl::WaitingMark mark(im);
        auto [e] = co_await w.timer.async_wait(asio::as_tuple(asio::use_awaitable));
        ec = e;
    } catch (const boost::system::system_error& e) {
        ec = e.code();
    }
    if (alive.expired()) co_return util::fail(closed_error());
    if (w.conn) co_return Lease(this, std::move(w.conn), std::move(w.realm), claim.deadline);
    if (w.may_open) {
        w.may_open = false;
        co_return co_await im->open_in_slot(this, std::move(w.realm), claim.deadline);
    }
    // Leaving without a connection.
    im->remove(&w);
    im->errors.add();
    if (w.closed || im->closed) co_return util::fail(closed_error());
    if (ec == asio::error::operation_aborted)
        co_return util::fail("waiting for a database connection was cancelled");
    co_return util::fail("timed out waiting for a database connection");
}

asio::awaitable<util::Status> Pool::ping(Claim claim) {
    auto lease = co_await acquire(claim);
    if (!lease) co_return util::fail(std::move(lease).error());
    auto res = co_await lease->simple(";");
    if (!res) {
        lease->get()->discard();
        co_return util::fail(std::move(res).error());
    }
    co_return util::Status{};
}

asio::awaitable<util::Result<Rows>> Pool::query(std::string_view sql, const Params& params, Claim claim) {
    auto lease = co_await acquire(claim);
    if (!lease) co_return util::fail(std::move(lease).error());
    co_return co_await lease->query(sql, params);
}

asio::awaitable<util::Result<Rows>> Pool::query_binary(std::string_view sql, const Params& params,
                                                       Claim claim) {
    auto lease = co_await acquire(claim);
    if (!lease) co_return util::fail(std::move(lease).error());
    co_return co_await lease->query_binary(sql, params);
}

void Pool::close() {
    Impl* im = impl_.get();
    im->closed = true;
    im->open -= im->idle.size();
    im->idle.clear();
    im->wake_all_closed();
}

PoolStats Pool::stats() const noexcept {
    return PoolStats{impl_->open, impl_->idle.size(), impl_->waiters.size()};
}

PoolGauges Pool::gauges() const noexcept {
    return PoolGauges{impl_->in_use.value(), impl_->waiting.value(), impl_->errors.value()};
}

}  // namespace brimvale::pg
