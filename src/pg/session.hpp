#pragma once
// The statements of one request, sent together as libpq pipelines.

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pg/pg.hpp"

namespace brimvale::pg {

// One request's use of the database. Statements are queued as they are made, without waiting,
// and go to the server together when the first result that has not been sent yet is awaited:
// statements whose parameters are known before any result is read cost one round trip between
// them. Results are read back in order; a statement whose result nobody awaits is read and
// dropped, and one that was never sent costs nothing.
//
// The request holds at most one pooled connection: taken when statements are first sent, given
// back by idle() while the request waits for its client (when no transaction is open) and by
// finish() at its end.
//
// Every send ends its unit with a Sync: statements sent together outside a transaction run as one
// implicit transaction of their own, and a failing one makes the later ones of its unit fail as
// "not run" (the first real error is what the caller sees). A write transaction (begin() ...
// commit()) is a unit of its own, even when it goes in the same send as reads before it.
class Session {
public:
    using Ticket = std::size_t;

    Session(Pool& pool, Clock::time_point deadline, std::string tenant = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Queues one statement (extended protocol, unnamed); its result is read with result().
    util::Result<Ticket> send(std::string_view sql, Params params, bool binary_results = false);
    // The statement's result, sending what is queued first when it has not gone yet. Each
    // ticket's result is handed out once.
    asio::awaitable<util::Result<Rows>> result(Ticket ticket);
    // Queues one statement whose rows are read a few at a time with next_rows() rather than
    // whole: its result never needs the memory of all its rows at once.
    util::Result<Ticket> send_streamed(std::string_view sql, Params params, bool binary_results = false);
    // The next rows of a statement sent with send_streamed (one row, mostly), sending what is
    // queued first; nullopt once they have all come. Its failure is returned once, then nullopt.
    // A streamed statement that something else has to read past (a later result, finish()) before
    // its rows are all read costs the connection: it is closed rather than drained.
    asio::awaitable<util::Result<std::optional<Rows>>> next_rows(Ticket ticket);
    // send() and result() in one.
    asio::awaitable<util::Result<Rows>> query(std::string_view sql, Params params,
                                              bool binary_results = false);

    // Starts a write transaction: queues "BEGIN READ WRITE" as the start of a new unit.
    util::Status begin();
    // begin() and the transaction's first statement.
    util::Result<Ticket> begin_with(std::string_view sql, Params params);
    // One statement in a write transaction of its own: begin, the statement, commit; rolled back
    // and its failure returned when it fails.
    asio::awaitable<util::Status> write(std::string_view sql, Params params);
    // Queues "COMMIT", sends, and reads every result of the transaction; when one of its
    // statements failed (or the server rolled back at the COMMIT) it rolls back and returns the
    // first failure. The statements' own results stay available to result().
    asio::awaitable<util::Status> commit();
    // Abandons the open transaction: what was not sent is dropped, the rest read, then ROLLBACK.
    asio::awaitable<void> rollback();
    bool in_transaction() const noexcept { return in_transaction_; }

    // A statement by the simple query protocol, outside any pipeline (the empty statement of
    // the health check); whatever is queued is sent and read first.
    asio::awaitable<util::Result<Rows>> simple(std::string_view sql);

    // One statement outside any pipeline whose result may be large: every column comes in
    // binary form (half the bytes of hex text for byte strings, and no hex to write or read;
    // `params` must not be empty, since only the extended protocol asks for it), and a result
    // that turns out large is read and parsed on the spill's executor (see Spill). Whatever is
    // queued is sent and read first.
    asio::awaitable<util::Result<Rows>> query_large(std::string_view sql, Params params, Spill spill);

    // The request is about to wait for its client: results on their way are read, and unless a
    // transaction is open the connection goes back to the pool meanwhile.
    asio::awaitable<void> idle();
    // Reads what is still unread, rolls back a transaction left open, and gives the connection
    // back to the pool; statements never sent are dropped. Without it a connection with unread
    // results is discarded.
    asio::awaitable<void> finish();

    Clock::time_point deadline() const noexcept { return deadline_; }
    // What the request's work is to the pool (see Claim): set before its first statement is sent.
    void set_work(util::Work work) noexcept { work_ = work; }
    // Statements made so far and sends that went to the server (for tests).
    std::size_t statements() const noexcept { return results_.size(); }
    std::size_t round_trips() const noexcept { return round_trips_; }
    // Writes to the socket those sends took (for tests).
    std::size_t writes() const noexcept { return writes_; }

private:
    // A statement or Sync made but not sent yet.
    struct Queued {
        bool sync = false;
        Ticket ticket = 0;
        std::string sql;
        Params params;
        bool binary = false;
        bool streamed = false;
    };
    // A statement or Sync sent, its result not read yet.
    struct Pending {
        bool sync = false;
        Ticket ticket = 0;
        bool streamed = false;
    };
    // What became of each statement, by ticket.
    struct Slot {
        std::optional<util::Result<Rows>> result;  // read, not yet taken
        std::optional<util::Error> error;          // its failure, kept after the result is taken
        bool taken = false;
        bool streaming = false;  // its rows are being read by next_rows
    };

    asio::awaitable<util::Status> connection();
    asio::awaitable<util::Status> flush();
    asio::awaitable<util::Status> read_one();
    asio::awaitable<util::Status> read_all();
    void end_unit();
    void drop_unsent();
    util::Error failed(util::Error err, bool count = true);
    void store(Ticket ticket, util::Result<Rows> rows, bool count = true);
    void release();

    Pool& pool_;
    Clock::time_point deadline_;
    std::string tenant_;
    util::Work work_ = util::Work::quick;
    std::optional<Lease> lease_;
    std::optional<util::Error> broken_;  // a connection-level failure: every later call fails with it

    std::vector<Queued> queued_;
    std::deque<Pending> pending_;
    bool open_unit_ = false;  // statements made since the last Sync
    bool in_transaction_ = false;
    std::optional<Ticket> transaction_start_;
    std::size_t round_trips_ = 0;
    std::size_t writes_ = 0;
    std::deque<Slot> results_;
};

// The right to look at what a read brought back. Reads may be queued before anyone knows whether
// the caller may see their rows; their results are handed out only against a permit, which the
// layer that applies the access rules gives once the rule has allowed the caller.
class ReadPermit {
protected:
    ReadPermit() = default;
};

// A read whose rows come a few at a time (Session::send_streamed), handed out like a Pending's
// result only against a permit.
class RowStream {
public:
    RowStream(Session& db, util::Result<Session::Ticket> ticket) : db_(&db), ticket_(std::move(ticket)) {}

    // The right to read the rows, once the rule allowed the caller.
    void open(const ReadPermit&) noexcept { open_ = true; }
    // The next rows, nullopt once all have come; a failure ends the stream.
    asio::awaitable<util::Result<std::optional<Rows>>> next() {
        if (!open_) co_return util::fail("rows read before the access rule allowed it");
        if (!ticket_) {
            if (failed_) co_return std::optional<Rows>();
            failed_ = true;
            co_return util::fail(ticket_.error());
        }
        co_return co_await db_->next_rows(*ticket_);
    }

private:
    Session* db_;
    util::Result<Session::Ticket> ticket_;
    bool open_ = false;
    bool failed_ = false;
};

// A read made in a session whose result has not been read yet: get() reads it and turns it into
// the caller's value (decode sees the statement's rows, or its failure).
template <class T>
class Pending {
public:
    using Decode = std::function<util::Result<T>(util::Result<Rows>)>;

    Pending(Session& db, util::Result<Session::Ticket> ticket, Decode decode)
        : db_(&db), ticket_(std::move(ticket)), decode_(std::move(decode)) {}

    asio::awaitable<util::Result<T>> get(const ReadPermit&) {
        if (!ticket_) co_return decode_(util::fail(ticket_.error()));
        util::Result<Rows> rows = co_await db_->result(*ticket_);
        co_return decode_(std::move(rows));
    }

private:
    Session* db_;
    util::Result<Session::Ticket> ticket_;
    Decode decode_;
};

}  // namespace brimvale::pg
