#pragma once
// The statements of one request on one pooled connection, sent together as libpq pipelines.

#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "pg/pg.hpp"

namespace brimvale::pg {

// One request's use of the database. The connection is taken from the pool at the first statement
// and kept until finish(). Statements are queued as they are made and go to the server together
// when the first result that has not been sent yet is awaited, so statements whose parameters
// are known before any result is read cost one round trip between them. Results are read back
// in order; a statement whose result nobody awaits is read and dropped.
//
// Every send ends its unit with a Sync: statements queued together outside a transaction run as
// one implicit transaction of their own, and a failing one makes the later ones of its unit fail
// as "not run" (the first real error is what the caller sees). A write transaction (begin() ...
// commit()) is a unit of its own, even when it goes in the same send as reads before it.
class Session {
public:
    using Ticket = std::size_t;

    Session(Pool& pool, Clock::time_point deadline, std::string tenant = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Queues one statement (extended protocol, unnamed); its result is read with result().
    asio::awaitable<util::Result<Ticket>> send(std::string_view sql, const Params& params,
                                               bool binary_results = false);
    // The statement's result, sending what is queued first when it has not gone yet. Each
    // ticket's result is handed out once.
    asio::awaitable<util::Result<Rows>> result(Ticket ticket);
    // send() and result() in one.
    asio::awaitable<util::Result<Rows>> query(std::string_view sql, const Params& params,
                                              bool binary_results = false);

    // Starts a write transaction: queues "BEGIN READ WRITE" as the start of a new unit.
    asio::awaitable<util::Status> begin();
    // Queues "COMMIT", sends, and reads every result of the transaction; when one of its
    // statements failed (or the server rolled back at the COMMIT) it rolls back and returns the
    // first failure. The statements' own results stay available to result().
    asio::awaitable<util::Status> commit();
    // Abandons an open transaction: every result read, then ROLLBACK.
    asio::awaitable<void> rollback();
    bool in_transaction() const noexcept { return in_transaction_; }

    // A statement by the simple query protocol, outside any pipeline (the empty statement of
    // the health check); whatever is queued is read first.
    asio::awaitable<util::Result<Rows>> simple(std::string_view sql);

    // Reads what is still unread, rolls back a transaction left open, and gives the connection
    // back to the pool. Without it a connection with unread results is discarded.
    asio::awaitable<void> finish();

    Clock::time_point deadline() const noexcept { return deadline_; }
    // Statements sent so far and sends that went to the server (for tests and metrics).
    std::size_t statements() const noexcept { return next_ticket_; }
    std::size_t round_trips() const noexcept { return round_trips_; }

private:
    struct Pending {
        bool sync = false;  // a Sync marker, not a statement
        Ticket ticket = 0;
    };

    asio::awaitable<util::Status> connection();
    asio::awaitable<util::Status> flush();
    // Reads the next pending item into results_.
    asio::awaitable<util::Status> read_one();
    asio::awaitable<util::Status> read_all();
    util::Error failed(util::Error err);

    Pool& pool_;
    Clock::time_point deadline_;
    std::string tenant_;
    std::optional<Lease> lease_;
    std::optional<util::Error> broken_;  // a connection-level failure: every later call fails with it

    std::deque<Pending> pending_;  // sent or queued, not read yet, in order
    bool unsent_ = false;          // something queued since the last flush
    bool open_unit_ = false;       // statements queued since the last Sync
    bool in_transaction_ = false;
    Ticket next_ticket_ = 0;
    std::size_t round_trips_ = 0;
    std::optional<Ticket> transaction_start_;
    // Results read but not yet taken, by ticket (first_ticket_ is the ticket of the front).
    std::deque<std::optional<util::Result<Rows>>> results_;
    Ticket first_ticket_ = 0;
};

}  // namespace brimvale::pg
