#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <deque>

#include "pg/connection.hpp"
#include "pg/pg.hpp"
#include "util/metrics.hpp"

namespace brimvale::pg {

namespace {

util::Error closed_error(std::source_location where = std::source_location::current()) {
    return util::Error("database connection pool is closed", where);
}

}  // namespace

struct Pool::Impl {
    // A caller queued for a connection. put_back() hands it a connection (or, when a broken one
    // was dropped, the right to open a new one) and wakes it by cancelling its timer.
    struct Waiter {
        Waiter(Impl* p, asio::any_io_executor ex) : pool(p), pool_alive(p->alive), timer(std::move(ex)) {}
        ~Waiter() {
            // Only reached with something pending when the waiting coroutine was destroyed unresumed.
            if (pool_alive.expired()) return;
            if (queued) pool->remove(this);
            if (conn) pool->put_back(std::move(conn));
            if (may_open) pool->free_slot();
        }
        Impl* pool;
        std::weak_ptr<void> pool_alive;
        asio::steady_timer timer;
        std::unique_ptr<Connection> conn;
        bool may_open = false;
        bool closed = false;
        bool queued = false;
    };

    // Gives a reserved slot back unless a connection ended up in it.
    struct SlotGuard {
        Impl* pool;
        std::weak_ptr<void> alive;
        bool armed = true;
        ~SlotGuard() {
            if (armed && !alive.expired()) pool->free_slot();
        }
    };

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
        for (Waiter* w : waiters) {
            w->queued = false;
            w->closed = true;
            w->timer.cancel();
        }
    }

    // Takes the most recently used idle connection the server has not dropped meanwhile.
    std::unique_ptr<Connection> take_idle() {
        while (!idle.empty()) {
            auto c = std::move(idle.back());
            idle.pop_back();
            if (c->still_alive()) return c;
            --open;
        }
        return nullptr;
    }

    // A connection slot became free: the first waiter gets to open a connection in it.
    void free_slot() {
        --open;
        if (closed || waiters.empty()) return;
        Waiter* w = waiters.front();
        waiters.pop_front();
        w->queued = false;
        w->may_open = true;
        ++open;
        w->timer.cancel();
    }

    void put_back(std::unique_ptr<Connection> conn) {
        if (closed || !conn->reusable()) {
            conn.reset();
            free_slot();
            return;
        }
        if (!waiters.empty()) {
            Waiter* w = waiters.front();
            waiters.pop_front();
            w->queued = false;
            w->conn = std::move(conn);
            w->timer.cancel();
            return;
        }
        idle.push_back(std::move(conn));
    }

    void remove(Waiter* w) {
        auto it = std::find(waiters.begin(), waiters.end(), w);
        if (it != waiters.end()) waiters.erase(it);
        w->queued = false;
    }

    // Opens a connection in a slot the caller has already counted in `open`.
    asio::awaitable<util::Result<Lease>> open_in_slot(Pool* self, Clock::time_point deadline) {
        SlotGuard guard{this, alive};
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
        co_return Lease(self, std::move(*conn));
    }

    asio::any_io_executor ex;
    std::shared_ptr<const ConnectSettings> settings;
    std::optional<util::Error> settings_error;
    std::size_t max_conns;
    std::vector<std::unique_ptr<Connection>> idle;
    std::deque<Waiter*> waiters;
    std::size_t open = 0;  // idle, leased and connecting
    bool closed = false;
    std::shared_ptr<void> alive = std::make_shared<int>(0);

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

// ---- Lease ------------------------------------------------------------------------------------

Lease::Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {
    if (pool_ != nullptr && conn_) pool_->impl_->in_use.add(1);
}

Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)) {}

// A connection whose pool is gone was counted by that pool only.
void Lease::give_back(Pool* pool, std::unique_ptr<Connection>& conn) {
    if (!conn) return;
    if (pool != nullptr && !conn->home.expired()) {
        pool->impl_->in_use.add(-1);
        pool->release(std::move(conn));
    } else {
        conn.reset();
    }
}

Lease& Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        give_back(pool_, conn_);
        pool_ = std::exchange(other.pool_, nullptr);
        conn_ = std::move(other.conn_);
    }
    return *this;
}

Lease::~Lease() { give_back(pool_, conn_); }

void Lease::count_failure() noexcept {
    if (pool_ != nullptr && conn_ && !conn_->home.expired()) pool_->impl_->errors.add();
}

asio::awaitable<util::Result<Rows>> Lease::query(std::string_view sql, const Params& params) {
    if (!conn_) co_return util::fail("no database connection leased");
    auto rows = co_await conn_->exec(sql, &params);
    if (!rows && pool_ != nullptr && !conn_->home.expired()) pool_->impl_->errors.add();
    co_return std::move(rows);
}

asio::awaitable<util::Result<Rows>> Lease::query_binary(std::string_view sql, const Params& params) {
    if (!conn_) co_return util::fail("no database connection leased");
    auto rows = co_await conn_->exec(sql, &params, true);
    if (!rows && pool_ != nullptr && !conn_->home.expired()) pool_->impl_->errors.add();
    co_return std::move(rows);
}

asio::awaitable<util::Result<Rows>> Lease::simple(std::string_view sql) {
    if (!conn_) co_return util::fail("no database connection leased");
    auto rows = co_await conn_->exec(sql, nullptr);
    if (!rows && pool_ != nullptr && !conn_->home.expired()) pool_->impl_->errors.add();
    co_return std::move(rows);
}

// ---- Pool -------------------------------------------------------------------------------------

Pool::Pool(asio::any_io_executor ex, std::string conninfo, std::size_t max_conns)
    : impl_(std::make_unique<Impl>(std::move(ex), std::move(conninfo), max_conns)) {}

Pool::~Pool() { close(); }

asio::awaitable<util::Result<Lease>> Pool::acquire(Clock::time_point deadline) {
    Impl* im = impl_.get();
    if (im->closed) co_return util::fail(closed_error());
    if (auto c = im->take_idle()) co_return Lease(this, std::move(c));
    if (im->open < im->max_conns) {
        ++im->open;
        co_return co_await im->open_in_slot(this, deadline);
    }

    std::weak_ptr<void> alive = im->alive;
    Impl::Waiter w(im, im->ex);
    im->waiters.push_back(&w);
    w.queued = true;
    w.timer.expires_at(deadline);
    boost::system::error_code ec;
    try {
        Impl::WaitingMark mark(im);
        auto [e] = co_await w.timer.async_wait(asio::as_tuple(asio::use_awaitable));
        ec = e;
    } catch (const boost::system::system_error& e) {
        ec = e.code();
    }
    if (alive.expired()) co_return util::fail(closed_error());
    if (w.queued) im->remove(&w);
    if (w.conn) co_return Lease(this, std::move(w.conn));
    if (w.may_open) {
        w.may_open = false;
        co_return co_await im->open_in_slot(this, deadline);
    }
    im->errors.add();
    if (w.closed || im->closed) co_return util::fail(closed_error());
    if (ec == asio::error::operation_aborted)
        co_return util::fail("waiting for a database connection was cancelled");
    co_return util::fail("timed out waiting for a database connection");
}

asio::awaitable<util::Status> Pool::ping(Clock::time_point deadline) {
    auto lease = co_await acquire(deadline);
    if (!lease) co_return util::fail(std::move(lease).error());
    auto res = co_await lease->simple(";");
    if (!res) {
        lease->get()->discard();
        co_return util::fail(std::move(res).error());
    }
    co_return util::Status{};
}

asio::awaitable<util::Result<Rows>> Pool::query(std::string_view sql, const Params& params,
                                                Clock::time_point deadline) {
    auto lease = co_await acquire(deadline);
    if (!lease) co_return util::fail(std::move(lease).error());
    co_return co_await lease->query(sql, params);
}

asio::awaitable<util::Result<Rows>> Pool::query_binary(std::string_view sql, const Params& params,
                                                       Clock::time_point deadline) {
    auto lease = co_await acquire(deadline);
    if (!lease) co_return util::fail(std::move(lease).error());
    co_return co_await lease->query_binary(sql, params);
}

void Pool::close() {
    Impl* im = impl_.get();
    im->closed = true;
    im->open -= im->idle.size();
    im->idle.clear();
    for (Impl::Waiter* w : im->waiters) {
        w->queued = false;
        w->closed = true;
        w->timer.cancel();
    }
    im->waiters.clear();
}

PoolStats Pool::stats() const noexcept {
    return PoolStats{impl_->open, impl_->idle.size(), impl_->waiters.size()};
}

PoolGauges Pool::gauges() const noexcept {
    return PoolGauges{impl_->in_use.value(), impl_->waiting.value(), impl_->errors.value()};
}

void Pool::release(std::unique_ptr<Connection> conn) {
    if (conn) impl_->put_back(std::move(conn));
}

}  // namespace brimvale::pg
