#include <libpq-fe.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <deque>

#include "pg/cancel.hpp"
#include "pg/connection.hpp"
#include "pg/pg.hpp"
#include "util/metrics.hpp"

namespace brimvale::pg {

namespace {

// A realm holding a connection this long is running long statements: it gets at most half of the
// pool and never the last free connection, which stays for whoever comes next. Shorter leases come
// back soon enough for a newcomer to wait for one; the benchmarked routes hold theirs for a few
// milliseconds.
constexpr auto kLongLease = std::chrono::milliseconds(50);
// And it counts as such for this long after such a lease ended: a realm whose long requests come
// back to back would otherwise look short at each new start, when all of its leases are young, and
// take the whole pool again.
constexpr auto kLongMemory = std::chrono::seconds(1);

// libpq keeps its buffers as large as the largest statement or result row it ever carried. A
// connection that carried more than this is closed once it has sat idle for kLargeLinger, so that
// an idle service gives that memory back; an image of the usual size stays well below it.
constexpr std::size_t kKeptMessageBytes = 1u << 20;
// Long enough for the next large request of a realm that sends them back to back to find the
// connection still open: opening one costs the server a new backend and this thread an
// authentication, both while the server is busy with that realm's large work.
constexpr auto kLargeLinger = std::chrono::seconds(2);

// A realm counts as sharing the pool for this long after another realm was given a connection.
constexpr auto kSharedMemory = std::chrono::seconds(1);

// How far past its deadline a ROLLBACK may run: the connection is otherwise lost to the pool.
constexpr auto kRollbackGrace = std::chrono::seconds(1);

util::Error closed_error(std::source_location where = std::source_location::current()) {
    return util::Error("database connection pool is closed", where);
}

}  // namespace

namespace detail {

struct Waiter;

// One realm's part of a pool: the connections it holds and its callers waiting in order.
struct Share {
    std::string realm;
    std::size_t held = 0;                  // leased to it, or being opened for it
    std::vector<Clock::time_point> since;  // when each of its current leases began
    std::deque<Waiter*> waiters;
    Clock::time_point long_until{};  // until when a long lease that ended still counts

    bool runs_long(Clock::time_point now) const {
        return now < long_until || std::any_of(since.begin(), since.end(),
                                                [&](Clock::time_point t) { return now - t > kLongLease; });
    }
    // Holds nothing, waits for nothing, and its past no longer counts.
    bool unused(Clock::time_point now) const { return held == 0 && waiters.empty() && now >= long_until; }
};

}  // namespace detail

struct Pool::Impl {
    using Share = detail::Share;

    Impl(asio::any_io_executor e, std::string conninfo, std::size_t max)
        : ex(std::move(e)), max_conns(std::max<std::size_t>(max, 1)) {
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

    // Connections free to hand out: idle ones and slots not yet opened.
    std::size_t free() const noexcept { return idle.size() + (max_conns - open); }

    // Whether `s` may take one of `f` free connections now. A realm whose current statements run
    // long, unless it holds none, gets no more than half of the pool and not the last free
    // connection: a burst of long statements (large results, lock waits) from one realm leaves the
    // next caller of any other realm a connection to start on at once, and the server and this
    // worker capacity for that caller's work. While other realms use the pool, a realm holding
    // half of it does not take the last free connection either, however young its leases: a burst
    // that arrives all at once looks short until its statements have run for a while, and would
    // otherwise have the next caller of another realm wait for the whole of one of them.
    bool may_take(const Share& s, std::size_t f, Clock::time_point now) const {
        if (f == 0) return false;
        if (s.held == 0) return true;
        const std::size_t half = std::max<std::size_t>(max_conns / 2, 1);
        if (f == 1 && s.held >= half && shared(s, now)) return false;
        if (!s.runs_long(now)) return true;
        return f > 1 && s.held < half;
    }

    // `s` is given a connection now. A caller of no realm (the pool's own check at start) is no
    // tenant that the others share the pool with.
    void granted(const Share& s, Clock::time_point now) {
        if (s.realm.empty()) return;
        if (s.realm != last_realm) {
            other_at = last_at;
            last_realm.assign(s.realm);
        }
        last_at = now;
    }
    // Whether a realm other than `s` was given a connection lately.
    bool shared(const Share& s, Clock::time_point now) const {
        return now - (s.realm == last_realm ? other_at : last_at) < kSharedMemory;
    }

    // The realm whose first waiter gets the next of `f` free connections: of those allowed one,
    // the realm that holds the fewest, the earlier arrival among equals.
    Share* next_served(std::size_t f, Clock::time_point now) const;

    Share& share_of(std::string_view realm) {
        const auto now = Clock::now();
        // Realms kept only for their recent long leases go once those no longer count.
        std::erase_if(shares, [&](const auto& s) { return s->realm != realm && s->unused(now); });
        for (auto& s : shares) {
            if (s->realm == realm) return *s;
        }
        shares.push_back(std::make_unique<Share>());
        shares.back()->realm.assign(realm);
        return *shares.back();
    }

    void forget_if_unused(Share& s) {
        if (!s.unused(Clock::now())) return;
        auto it = std::find_if(shares.begin(), shares.end(), [&](const auto& p) { return p.get() == &s; });
        if (it == shares.end()) return;
        std::swap(*it, shares.back());
        shares.pop_back();
    }

    // A connection or slot that `s` held is no longer its own.
    void unassign(Share* s, Clock::time_point since) {
        if (s == nullptr) return;
        if (auto it = std::find(s->since.begin(), s->since.end(), since); it != s->since.end()) {
            *it = s->since.back();
            s->since.pop_back();
            if (const auto now = Clock::now(); now - since > kLongLease) s->long_until = now + kLongMemory;
        }
        --s->held;
        forget_if_unused(*s);
    }

    // What `s` starts on: an idle connection, or nullptr for a slot to open one in (then counted
    // in `open`). Its own idle connection first, then a fresh slot, then another realm's idle
    // one: warm connections stay with the realms that use them. A realm whose results are large
    // has its connections closed soon after (see kKeptMessageBytes); had it taken another realm's
    // warm connection, that realm's next quick caller would wait for a connection to be opened on
    // a server busy with the large work (hundreds of milliseconds, as measured).
    std::unique_ptr<Connection> take_for(const Share& s) {
        if (auto c = take_idle(&s.realm)) return c;
        if (open == max_conns) {
            if (auto c = take_idle(nullptr)) return c;
        }
        // A slot: one never opened, or one that an idle connection the server had dropped left.
        ++open;
        return nullptr;
    }

    // Takes the most recently used idle connection (of `realm`, when given) that the server has
    // not dropped meanwhile.
    std::unique_ptr<Connection> take_idle(const std::string* realm) {
        for (std::size_t k = idle.size(); k-- > 0;) {
            if (realm != nullptr && idle[k]->last_realm != *realm) continue;
            auto c = std::move(idle[k]);
            idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(k));
            if (c->still_alive()) return c;
            --open;
        }
        return nullptr;
    }

    void put_back(std::unique_ptr<Connection> conn);

    // Closes the idle connections whose time is up (Connection::close_idle_at) and waits for the
    // next one's.
    void trim_idle();
    void arm_trim(Clock::time_point at);

    // Takes the first waiter of `s` out of the queue, counts what it is about to get for `s` and
    // wakes it; the caller gives it a connection or a slot.
    detail::Waiter* hand_to_first(Share& s);

    void free_slot() {
        --open;
        dispatch();
    }

    // Hands free connections (or slots to open one in) to waiters: each to the first waiter of
    // the realm that holds the fewest among those allowed one, the earlier arrival among equals.
    void dispatch();

    void remove(detail::Waiter* w);

    void wake_all_closed();

    // Gives a reserved slot back unless a connection ended up in it.
    struct SlotGuard {
        Impl* pool;
        Share* share;
        std::weak_ptr<void> alive;
        bool armed = true;
        ~SlotGuard() {
            if (!armed || alive.expired()) return;
            pool->unassign(share, {});
            pool->free_slot();
        }
    };

    // Opens a connection in a slot already counted in `open` and in `s`.
    asio::awaitable<util::Result<Lease>> open_in_slot(Pool* self, Share& s, Clock::time_point deadline);

    asio::any_io_executor ex;
    std::shared_ptr<const ConnectSettings> settings;
    std::optional<util::Error> settings_error;
    std::size_t max_conns;
    std::vector<std::unique_ptr<Connection>> idle;
    std::vector<std::unique_ptr<Share>> shares;  // realms holding or waiting; few at a time
    std::size_t waiting_count = 0;
    std::uint64_t arrivals = 0;
    std::size_t open = 0;  // idle, leased and connecting
    std::string last_realm;        // the realm given a connection last
    Clock::time_point last_at{};   // when it was
    Clock::time_point other_at{};  // when the realm before it was given one last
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
    Waiter(Pool::Impl* p, Share* s, asio::any_io_executor ex)
        : pool(p), share(s), pool_alive(p->alive), timer(std::move(ex)) {}
    ~Waiter() {
        // Only reached with something pending when the waiting coroutine was destroyed unresumed.
        if (pool_alive.expired()) return;
        if (queued) pool->remove(this);
        if (conn) {
            pool->unassign(share, {});
            pool->put_back(std::move(conn));
        } else if (may_open) {
            pool->unassign(share, {});
            pool->free_slot();
        }
    }
    Pool::Impl* pool;
    Share* share;
    std::weak_ptr<void> pool_alive;
    asio::steady_timer timer;
    std::unique_ptr<Connection> conn;
    std::uint64_t arrival = 0;
    bool may_open = false;
    bool closed = false;
    bool queued = false;
};

}  // namespace detail

Pool::Impl::Share* Pool::Impl::next_served(std::size_t f, Clock::time_point now) const {
    Share* best = nullptr;
    for (auto& s : shares) {
        if (s->waiters.empty() || !may_take(*s, f, now)) continue;
        if (best == nullptr || s->held < best->held ||
            (s->held == best->held && s->waiters.front()->arrival < best->waiters.front()->arrival))
            best = s.get();
    }
    return best;
}

void Pool::Impl::put_back(std::unique_ptr<Connection> conn) {
    if (closed || !conn->reusable()) {
        conn.reset();
        --open;
        dispatch();
        return;
    }
    // A connection with large buffers serves whoever waits for one right now (opening a
    // replacement costs the server a new backend and us an authentication), but it is not kept
    // idle for long.
    const bool large = conn->largest_message() > kKeptMessageBytes;
    // Straight to the next waiter: a connection that has just served a statement needs no
    // check that the server still has it. A waiter of another realm takes a fresh slot instead
    // while there is one (see take_for), unless this connection is large already.
    if (waiting_count > 0) {
        Share* s = next_served(free() + 1, Clock::now());
        if (s != nullptr && (large || open == max_conns || s->realm == conn->last_realm)) {
            hand_to_first(*s)->conn = std::move(conn);
            // The release may also have let another waiter take an idle connection.
            dispatch();
            return;
        }
    }
    if (large) {
        // Large statements (long texts, uploads) are written once; the realms that send large
        // results back to back are the ones a lingering connection serves.
        if (conn->largest_statement() > kKeptMessageBytes) {
            conn.reset();
            --open;
            dispatch();
            return;
        }
        conn->close_idle_at = Clock::now() + kLargeLinger;
        arm_trim(conn->close_idle_at);
    }
    idle.push_back(std::move(conn));
    dispatch();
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

detail::Waiter* Pool::Impl::hand_to_first(Share& s) {
    detail::Waiter* w = s.waiters.front();
    s.waiters.pop_front();
    --waiting_count;
    w->queued = false;
    ++s.held;
    granted(s, Clock::now());
    w->timer.cancel();
    return w;
}

void Pool::Impl::dispatch() {
    if (closed || waiting_count == 0) return;
    const auto now = Clock::now();
    while (Share* best = next_served(free(), now)) {
        detail::Waiter* w = hand_to_first(*best);
        w->conn = take_for(*best);
        w->may_open = !w->conn;
    }
}

void Pool::Impl::remove(detail::Waiter* w) {
    auto& q = w->share->waiters;
    if (auto it = std::find(q.begin(), q.end(), w); it != q.end()) {
        q.erase(it);
        --waiting_count;
    }
    w->queued = false;
    forget_if_unused(*w->share);
}

void Pool::Impl::wake_all_closed() {
    for (auto& s : shares) {
        for (detail::Waiter* w : s->waiters) {
            w->queued = false;
            w->closed = true;
            w->timer.cancel();
        }
        s->waiters.clear();
    }
    waiting_count = 0;
    std::erase_if(shares, [](const auto& s) { return s->held == 0; });
}

asio::awaitable<util::Result<Lease>> Pool::Impl::open_in_slot(Pool* self, Share& s,
                                                              Clock::time_point deadline) {
    SlotGuard guard{this, &s, alive};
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
    co_return Lease(self, std::move(*conn), &s, deadline);
}

// ---- Lease ------------------------------------------------------------------------------------

Lease::Lease(Pool* pool, std::unique_ptr<Connection> conn, detail::Share* share, Clock::time_point deadline)
    : pool_(pool), conn_(std::move(conn)), share_(share), deadline_(deadline) {
    if (pool_ == nullptr || !conn_) return;
    pool_->impl_->in_use.add(1);
    granted_ = Clock::now();
    if (share_ != nullptr) share_->since.push_back(granted_);
}

Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      conn_(std::move(other.conn_)),
      share_(std::exchange(other.share_, nullptr)),
      granted_(other.granted_),
      deadline_(other.deadline_) {}

// A connection whose pool is gone was counted by that pool only.
void Lease::give_back() noexcept {
    if (!conn_) return;
    if (pool_ != nullptr && !conn_->home.expired()) {
        Pool::Impl* im = pool_->impl_.get();
        im->in_use.add(-1);
        if (share_ != nullptr) conn_->last_realm.assign(share_->realm);
        im->unassign(share_, granted_);
        im->put_back(std::move(conn_));
    } else {
        conn_.reset();
    }
    share_ = nullptr;
}

Lease& Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        give_back();
        pool_ = std::exchange(other.pool_, nullptr);
        conn_ = std::move(other.conn_);
        share_ = std::exchange(other.share_, nullptr);
        granted_ = other.granted_;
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
    detail::Share& s = im->share_of(claim.realm);
    // A realm's callers are served in order: none passes one of its own that waits.
    if (const auto now = Clock::now(); s.waiters.empty() && im->may_take(s, im->free(), now)) {
        ++s.held;
        im->granted(s, now);
        if (auto c = im->take_for(s)) co_return Lease(this, std::move(c), &s, claim.deadline);
        co_return co_await im->open_in_slot(this, s, claim.deadline);
    }

    std::weak_ptr<void> alive = im->alive;
    detail::Waiter w(im, &s, im->ex);
    s.waiters.push_back(&w);
    ++im->waiting_count;
    w.queued = true;
    w.arrival = im->arrivals++;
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
    if (w.conn) co_return Lease(this, std::move(w.conn), &s, claim.deadline);
    if (w.may_open) {
        w.may_open = false;
        co_return co_await im->open_in_slot(this, s, claim.deadline);
    }
    // Leaving without a connection; the realm's record may go with this waiter.
    if (w.queued) im->remove(&w);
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
    return PoolStats{impl_->open, impl_->idle.size(), impl_->waiting_count};
}

PoolGauges Pool::gauges() const noexcept {
    return PoolGauges{impl_->in_use.value(), impl_->waiting.value(), impl_->errors.value()};
}

}  // namespace brimvale::pg
