#include "pg/session.hpp"

#include "pg/connection.hpp"

namespace brimvale::pg {

namespace {
// The default argument is evaluated at the call, so the error carries the caller's location, not
// this helper's.
util::Error already_read(std::source_location where = std::source_location::current()) {
    return util::Error("statement result already read", where);
}
util::Error never_sent(std::source_location where = std::source_location::current()) {
    return util::Error("statement not sent: its transaction was abandoned", where);
}
}  // namespace

Session::Session(Pool& pool, Clock::time_point deadline, std::string tenant)
    : pool_(pool), deadline_(deadline), tenant_(std::move(tenant)) {}

Session::~Session() {
    // Results still on their way cannot be waited for here: the connection is not reused.
    if (lease_ && lease_->get() && (!pending_.empty() || lease_->get()->in_pipeline()))
        lease_->get()->discard();
}

void Session::store(Ticket ticket, util::Result<Rows> rows, bool count) {
    Slot& slot = results_[ticket];
    if (!rows) {
        // Kept apart from the result because result() moves that out, while commit() may look for
        // the failure later.
        slot.error = rows.error();
        // A failure counts once, not again for each statement it kept from running.
        if (count && lease_ && !Connection::not_run(rows.error())) lease_->count_failure();
    }
    slot.result = std::move(rows);
}

util::Error Session::failed(util::Error err, bool count) {
    // The connection is gone or out of step: whatever was sent or queued fails with the same error.
    if (lease_) {
        if (count) lease_->count_failure();
        if (lease_->get()) lease_->get()->discard();
    }
    for (const Pending& p : pending_) {
        if (!p.sync) store(p.ticket, util::fail(err), false);
    }
    for (const Queued& q : queued_) {
        if (!q.sync) store(q.ticket, util::fail(err), false);
    }
    pending_.clear();
    queued_.clear();
    open_unit_ = false;
    broken_ = err;
    return err;
}

// The flag prevents empty units. A read, begin(), an insert and commit() queue: read, Sync, BEGIN,
// insert, COMMIT, Sync. Without the first Sync a failing read would keep BEGIN from running.
void Session::end_unit() {
    if (!open_unit_) return;
    // The 0 is only a filler, and also the first statement's ticket, so loops must test sync
    // before using it.
    queued_.push_back(Queued{true, 0, {}, {}, false});
    open_unit_ = false;
}

// The slots stay, so ticket numbers keep their meaning and result() reports the error. Nothing
// already sent needs the dropped Syncs, since flush() closes the last unit before sending.
void Session::drop_unsent() {
    for (const Queued& q : queued_) {
        if (!q.sync) store(q.ticket, util::fail(never_sent()), false);
    }
    queued_.clear();
    open_unit_ = false;
}

util::Result<Session::Ticket> Session::send(std::string_view sql, Params params, bool binary_results) {
    if (broken_) return util::fail(*broken_);
    // A text parameter ends at its first NUL byte on the wire; refuse rather than truncate.
    if (int bad = params.nul_in_text(); bad >= 0)
        return util::fail(util::Error("text parameter $" + std::to_string(bad + 1) + " contains a NUL byte"));
    // Assigned after the checks, so a refused statement uses up no ticket and leaves the queue
    // unchanged.
    const Ticket ticket = results_.size();
    results_.emplace_back();
    queued_.push_back(Queued{false, ticket, std::string(sql), std::move(params), binary_results});
    open_unit_ = true;
    return ticket;
}

util::Result<Session::Ticket> Session::send_streamed(std::string_view sql, Params params,
                                                     bool binary_results) {
    auto ticket = send(sql, std::move(params), binary_results);
    if (ticket) queued_.back().streamed = true;
    return ticket;
}

asio::awaitable<util::Result<std::optional<Rows>>> Session::next_rows(Ticket ticket) {
    using Out = std::optional<Rows>;
    if (ticket >= results_.size()) co_return util::fail("no such statement in this session");
    Slot& slot = results_[ticket];
    if (slot.taken) co_return Out();
    if (!slot.result && !slot.streaming) {
        // Whatever was sent before it is read first, as result() would.
        auto st = co_await flush();
        auto ahead = [&] { return pending_.front().sync || pending_.front().ticket != ticket; };
        while (st && !slot.result && !pending_.empty() && ahead()) st = co_await read_one();
        if (!slot.result && (pending_.empty() || ahead()))
            slot.result = util::fail(st ? util::Error("statement result never arrived") : st.error());
    }
    if (slot.result) {
        // Its failure (or one that kept it from running): said once, then the stream is over.
        util::Result<Rows> out = std::move(*slot.result);
        slot.result.reset();
        slot.taken = true;
        if (!out) co_return util::fail(std::move(out).error());
        co_return Out(std::move(*out));
    }
    Connection* c = lease_->get();
    if (!slot.streaming) {
        slot.streaming = true;
        // Nothing of it has been read yet: its rows can come one at a time. Should libpq refuse,
        // they come whole, which is slower to start but the same answer.
        (void)c->pipe_single_row();
    }
    auto batch = co_await c->pipe_rows(deadline_);
    if (!batch) {
        util::Error err = std::move(batch).error();
        if (!Connection::not_run(err)) lease_->count_failure();
        if (!c->can_send()) {
            slot.taken = true;
            co_return util::fail(failed(std::move(err), false));
        }
        slot.error = err;
        slot.taken = true;
        slot.streaming = false;
        pending_.pop_front();
        co_return util::fail(std::move(err));
    }
    if (batch->end) {
        slot.taken = true;
        slot.streaming = false;
        pending_.pop_front();
    }
    co_return std::move(batch->rows);
}

asio::awaitable<util::Status> Session::connection() {
    if (broken_) co_return util::fail(*broken_);
    if (!lease_) {
        auto lease = co_await pool_.acquire(Claim(deadline_, tenant_, work_));
        if (!lease) co_return util::fail(std::move(lease).error());
        lease_.emplace(std::move(*lease));
    }
    if (auto st = lease_->get()->pipe_enter(); !st) co_return util::fail(failed(std::move(st).error()));
    co_return util::Status{};
}

asio::awaitable<util::Status> Session::flush() {
    if (broken_) co_return util::fail(*broken_);
    if (queued_.empty()) co_return util::Status{};
    end_unit();
    auto ready = co_await connection();
    if (!ready) {
        // No connection (the pool's wait ran out): what was queued fails with that.
        util::Error err = std::move(ready).error();
        for (const Queued& q : queued_) {
            if (!q.sync) store(q.ticket, util::fail(err), false);
        }
        queued_.clear();
        co_return util::fail(std::move(err));
    }
    Connection* c = lease_->get();
    const std::size_t writes_before = c->pipeline_writes();
    c->pipe_gather();
    for (Queued& q : queued_) {
        auto st = q.sync ? c->pipe_sync() : c->pipe_send(q.sql, q.params, q.binary);
        if (!st) co_return util::fail(failed(std::move(st).error()));
        pending_.push_back(Pending{q.sync, q.ticket, q.streamed});
    }
    queued_.clear();
    ++round_trips_;
    auto sent = co_await c->pipe_flush(deadline_);
    writes_ += c->pipeline_writes() - writes_before;
    if (!sent) co_return util::fail(failed(std::move(sent).error()));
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
    if (next.streamed) {
        // Rows meant to be read one at a time that nobody reads: draining them could mean reading
        // an answer of gigabytes for nothing, so the connection goes instead.
        results_[next.ticket].taken = true;
        co_return util::fail(failed(util::Error("the rows of a streamed statement were left unread"), false));
    }
    auto rows = co_await c->pipe_result(deadline_);
    if (!rows && !c->can_send()) co_return util::fail(failed(std::move(rows).error()));
    store(next.ticket, std::move(rows));
    pending_.pop_front();
    co_return util::Status{};
}

asio::awaitable<util::Status> Session::read_all() {
    auto st = co_await flush();
    while (st && !pending_.empty()) st = co_await read_one();
    co_return st;
}

asio::awaitable<util::Result<Rows>> Session::result(Ticket ticket) {
    if (ticket >= results_.size()) co_return util::fail("no such statement in this session");
    // Held across the waits below: results_ is a deque, and appending to it leaves references
    // valid.
    Slot& slot = results_[ticket];
    if (slot.taken) co_return util::fail(already_read());
    if (!slot.result) {
        // Results come in send order, so asking for ticket 2 first also stores 0 and 1, which
        // later calls return without waiting.
        auto st = co_await flush();
        while (st && !slot.result && !pending_.empty()) st = co_await read_one();
        // A failed flush has usually put its error in the slot already; it is then handed out
        // below like any result.
        if (!slot.result)
            co_return util::fail(st ? util::Error("statement result never arrived") : st.error());
    }
    util::Result<Rows> out = std::move(*slot.result);
    slot.result.reset();
    slot.taken = true;
    co_return out;
}

asio::awaitable<util::Result<Rows>> Session::query(std::string_view sql, Params params, bool binary_results) {
    auto ticket = send(sql, std::move(params), binary_results);
    if (!ticket) co_return util::fail(std::move(ticket).error());
    co_return co_await result(*ticket);
}

util::Status Session::begin() {
    if (in_transaction_) return util::fail("a transaction is already open");
    // The statements made before belong to a unit of their own, outside the transaction.
    end_unit();
    auto ticket = send("BEGIN READ WRITE", Params{});
    if (!ticket) return util::fail(std::move(ticket).error());
    transaction_start_ = *ticket;
    // Set once BEGIN is queued; a server-side failure of BEGIN shows only when results are read.
    in_transaction_ = true;
    return {};
}

util::Result<Session::Ticket> Session::begin_with(std::string_view sql, Params params) {
    if (auto st = begin(); !st) return util::fail(std::move(st).error());
    return send(sql, std::move(params));
}

asio::awaitable<util::Status> Session::write(std::string_view sql, Params params) {
    auto sent = begin_with(sql, std::move(params));
    if (!sent) {
        // BEGIN may have been queued before the statement was refused; rollback() then drops it
        // unsent.
        co_await rollback();
        co_return util::fail(std::move(sent).error());
    }
    co_return co_await commit();
}

asio::awaitable<util::Status> Session::commit() {
    if (!in_transaction_) co_return util::fail("no transaction is open");
    auto ticket = send("COMMIT", Params{});
    if (!ticket) {
        co_await rollback();
        co_return util::fail(std::move(ticket).error());
    }
    auto done = co_await read_all();
    if (!done) {
        // No ROLLBACK can follow on a lost connection. If the COMMIT had gone out, the server may
        // still have carried it out.
        in_transaction_ = false;
        co_return done;
    }
    // The first failure among the transaction's statements, the COMMIT included.
    std::optional<util::Error> first;
    // With BEGIN as ticket 4 and COMMIT as 7, a failure of 5 makes 6 and 7 "not run" in the same
    // unit; stopping at 5 returns the real cause.
    for (Ticket t = *transaction_start_; t <= *ticket && !first; ++t) first = results_[t].error;
    if (!first) {
        const auto& committed = results_[*ticket].result;
        // A COMMIT of a transaction that failed meanwhile is answered with the tag ROLLBACK.
        if (committed && *committed && (*committed)->command() == "ROLLBACK")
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
    // What the transaction did not send yet never needs to go.
    drop_unsent();
    if (broken_ || !lease_) co_return;
    auto drained = co_await read_all();
    // The connection's state is meaningful only after the reads. It shows no transaction if BEGIN
    // never went out or COMMIT already ended it, and then no ROLLBACK is needed.
    if (!drained || !lease_->get()->in_transaction()) co_return;
    auto ticket = send("ROLLBACK", Params{});
    if (ticket) (void)co_await result(*ticket);
}

asio::awaitable<util::Result<Rows>> Session::simple(std::string_view sql) {
    auto st = co_await read_all();
    if (st) st = co_await connection();
    if (!st) co_return util::fail(std::move(st).error());
    Connection* c = lease_->get();
    // libpq leaves pipeline mode only when no results are outstanding, hence read_all() first.
    if (auto left = c->pipe_exit(); !left) co_return util::fail(failed(std::move(left).error()));
    auto rows = co_await lease_->simple(sql);
    if (!rows && !c->can_send()) co_return util::fail(failed(rows.error()));
    co_return rows;
}

asio::awaitable<util::Result<Rows>> Session::query_large(std::string_view sql, Params params, Spill spill) {
    auto st = co_await read_all();
    if (st) st = co_await connection();
    if (!st) co_return util::fail(std::move(st).error());
    Connection* c = lease_->get();
    if (auto left = c->pipe_exit(); !left) co_return util::fail(failed(std::move(left).error()));
    ++round_trips_;
    // params and spill live in this coroutine's frame, so the pointers hold while exec() is
    // suspended.
    auto rows = co_await c->exec(sql, &params, true, deadline_, &spill);
    if (!rows) {
        lease_->count_failure();
        if (!c->can_send()) co_return util::fail(failed(rows.error()));
    }
    co_return rows;
}

void Session::release() {
    if (!lease_) return;
    Connection* c = lease_->get();
    // The next borrower must not get a connection still in pipeline mode; one that cannot leave it
    // is discarded.
    if (!c->pipe_exit()) c->discard();
    lease_.reset();
}

asio::awaitable<void> Session::idle() {
    if (!lease_ || broken_) co_return;
    // Only what was sent is read; statements still queued wait for the next send.
    util::Status st;
    while (st && !pending_.empty()) st = co_await read_one();
    // Asks the connection, not in_transaction_: this also notices a BEGIN sent as plain SQL, and a
    // BEGIN still queued does not hold the connection.
    if (st && lease_ && !lease_->get()->in_transaction()) release();
}

asio::awaitable<void> Session::finish() {
    if (in_transaction_) co_await rollback();
    drop_unsent();
    if (!lease_) co_return;
    // Starts as a failure so that a broken session skips both the reading and the ROLLBACK.
    util::Status drained = util::fail("connection lost");
    if (!broken_) drained = co_await read_all();
    if (drained) {
        if (lease_->get()->in_transaction()) {
            // Nothing here leaves one open; should a statement have, it must not reach the next
            // request.
            auto ticket = send("ROLLBACK", Params{});
            if (ticket) (void)co_await result(*ticket);
        }
    }
    if (lease_ && !broken_) release();
    lease_.reset();
}

}  // namespace brimvale::pg
