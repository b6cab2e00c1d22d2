#include "pg/session.hpp"

#include "pg/connection.hpp"

namespace brimvale::pg {

namespace {
util::Error already_read(std::source_location where = std::source_location::current()) {
    return util::Error("statement result already read", where);
}
}  // namespace

Session::Session(Pool& pool, Clock::time_point deadline, std::string tenant)
    : pool_(pool), deadline_(deadline), tenant_(std::move(tenant)) {}

Session::~Session() {
    // Results still on their way cannot be waited for here: the connection is not reused.
    if (lease_ && lease_->get() && (!pending_.empty() || unsent_ || lease_->get()->in_pipeline()))
        lease_->get()->discard();
}

util::Error Session::failed(util::Error err) {
    // The connection is gone or out of step: whatever was pending fails with the same error.
    for (const Pending& p : pending_) {
        if (!p.sync) results_[p.ticket - first_ticket_] = util::fail(err);
    }
    pending_.clear();
    unsent_ = open_unit_ = false;
    if (lease_ && lease_->get()) lease_->get()->discard();
    broken_ = err;
    return err;
}

asio::awaitable<util::Status> Session::connection() {
    if (broken_) co_return util::fail(*broken_);
    if (!lease_) {
        auto lease = co_await pool_.acquire(deadline_);
        if (!lease) co_return util::fail(std::move(lease).error());
        lease_.emplace(std::move(*lease));
    }
    if (auto st = lease_->get()->pipe_enter(); !st) co_return util::fail(failed(std::move(st).error()));
    co_return util::Status{};
}

asio::awaitable<util::Result<Session::Ticket>> Session::send(std::string_view sql, const Params& params,
                                                            bool binary_results) {
    if (auto st = co_await connection(); !st) co_return util::fail(std::move(st).error());
    Connection* c = lease_->get();
    if (auto st = c->pipe_send(sql, params, binary_results); !st) {
        // A parameter the wire cannot carry fails this statement alone; anything else, the connection.
        if (c->can_send()) co_return util::fail(std::move(st).error());
        co_return util::fail(failed(std::move(st).error()));
    }
    const Ticket ticket = next_ticket_++;
    pending_.push_back(Pending{false, ticket});
    results_.emplace_back();
    unsent_ = open_unit_ = true;
    co_return ticket;
}

asio::awaitable<util::Status> Session::flush() {
    if (broken_) co_return util::fail(*broken_);
    if (!unsent_) co_return util::Status{};
    Connection* c = lease_->get();
    if (open_unit_) {
        if (auto st = c->pipe_sync(); !st) co_return util::fail(failed(std::move(st).error()));
        pending_.push_back(Pending{true, 0});
        open_unit_ = false;
    }
    unsent_ = false;
    ++round_trips_;
    if (auto st = co_await c->pipe_flush(deadline_); !st) co_return util::fail(failed(std::move(st).error()));
    co_return util::Status{};
}

asio::awaitable<util::Status> Session::read_one() {
    if (broken_) co_return util::fail(*broken_);
    const Pending next = pending_.front();
    Connection* c = lease_->get();
    if (next.sync) {
        auto st = co_await c->pipe_sync_result(deadline_);
        if (!st) co_return util::fail(failed(std::move(st).error()));
        pending_.pop_front();
        co_return util::Status{};
    }
    auto rows = co_await c->pipe_result(deadline_);
    if (!rows && !c->can_send()) co_return util::fail(failed(std::move(rows).error()));
    results_[next.ticket - first_ticket_] = std::move(rows);
    pending_.pop_front();
    co_return util::Status{};
}

asio::awaitable<util::Status> Session::read_all() {
    if (auto st = co_await flush(); !st) co_return st;
    while (!pending_.empty()) {
        if (auto st = co_await read_one(); !st) co_return st;
    }
    co_return util::Status{};
}

asio::awaitable<util::Result<Rows>> Session::result(Ticket ticket) {
    if (ticket < first_ticket_ || ticket >= next_ticket_) co_return util::fail("no such statement in this session");
    auto& slot = results_[ticket - first_ticket_];
    if (!slot) {
        if (auto st = co_await flush(); !st && !slot) co_return util::fail(std::move(st).error());
        while (!slot) {
            if (auto st = co_await read_one(); !st && !slot) co_return util::fail(std::move(st).error());
        }
    }
    util::Result<Rows> out = std::move(*slot);
    slot = util::fail(already_read());
    co_return out;
}

asio::awaitable<util::Result<Rows>> Session::query(std::string_view sql, const Params& params,
                                                   bool binary_results) {
    auto ticket = co_await send(sql, params, binary_results);
    if (!ticket) co_return util::fail(std::move(ticket).error());
    co_return co_await result(*ticket);
}

asio::awaitable<util::Status> Session::begin() {
    if (in_transaction_) co_return util::fail("a transaction is already open");
    if (auto st = co_await connection(); !st) co_return st;
    // The statements queued before belong to a unit of their own, outside the transaction.
    if (open_unit_) {
        if (auto st = lease_->get()->pipe_sync(); !st) co_return util::fail(failed(std::move(st).error()));
        pending_.push_back(Pending{true, 0});
        open_unit_ = false;
    }
    auto ticket = co_await send("BEGIN READ WRITE", Params{});
    if (!ticket) co_return util::fail(std::move(ticket).error());
    transaction_start_ = *ticket;
    in_transaction_ = true;
    co_return util::Status{};
}

asio::awaitable<util::Status> Session::commit() {
    if (!in_transaction_) co_return util::fail("no transaction is open");
    auto ticket = co_await send("COMMIT", Params{});
    if (!ticket) {
        co_await rollback();
        co_return util::fail(std::move(ticket).error());
    }
    if (auto st = co_await read_all(); !st) {
        in_transaction_ = false;
        co_return st;
    }
    // The first failure among the transaction's statements, the COMMIT included.
    std::optional<util::Error> first;
    for (Ticket t = *transaction_start_; t <= *ticket && !first; ++t) {
        const auto& slot = results_[t - first_ticket_];
        if (slot && !*slot) first = slot->error();
    }
    if (!first) {
        auto& done = results_[*ticket - first_ticket_];
        // A COMMIT of a transaction that failed meanwhile is answered with the tag ROLLBACK.
        if (done && *done && (*done)->command() == "ROLLBACK")
            first = util::Error("transaction was rolled back instead of committed");
    }
    if (!first) {
        in_transaction_ = false;
        co_return util::Status{};
    }
    co_await rollback();
    co_return util::fail(std::move(*first));
}

asio::awaitable<void> Session::rollback() {
    if (!in_transaction_) co_return;
    in_transaction_ = false;
    if (broken_ || !lease_) co_return;
    if (!(co_await read_all())) co_return;
    if (!lease_->get()->in_transaction()) co_return;
    auto ticket = co_await send("ROLLBACK", Params{});
    if (!ticket) co_return;
    (void)co_await result(*ticket);
}

asio::awaitable<util::Result<Rows>> Session::simple(std::string_view sql) {
    if (auto st = co_await connection(); !st) co_return util::fail(std::move(st).error());
    if (auto st = co_await read_all(); !st) co_return util::fail(std::move(st).error());
    Connection* c = lease_->get();
    if (auto st = c->pipe_exit(); !st) co_return util::fail(failed(std::move(st).error()));
    auto rows = co_await lease_->simple(sql);
    if (!rows && !c->can_send()) co_return util::fail(failed(rows.error()));
    co_return rows;
}

asio::awaitable<void> Session::finish() {
    if (!lease_) co_return;
    if (!broken_) {
        if (in_transaction_) co_await rollback();
        if (co_await read_all()) {
            Connection* c = lease_->get();
            if (c->in_transaction()) {
                // Nothing here leaves one open; should a statement have, it must not reach the
                // next request.
                auto ticket = co_await send("ROLLBACK", Params{});
                if (ticket) (void)co_await result(*ticket);
            }
            if (!broken_ && !c->pipe_exit()) c->discard();
        }
    }
    lease_.reset();
}

}  // namespace brimvale::pg
