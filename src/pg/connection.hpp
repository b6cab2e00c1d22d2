#pragma once
// One libpq connection driven by Asio: non-blocking connect; either one statement at a time
// (exec) or a pipeline of them, sent together and read back in order, a statement's rows whole or
// one at a time; results always drained. Owned by a Lease while in use and by the Pool while idle.

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pg/cancel.hpp"
#include "pg/conninfo.hpp"
#include "pg/pg.hpp"

namespace brimvale::pg {

class Connection {
public:
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Resolves host names, connects and authenticates, all without blocking the thread; gives up
    // at the deadline (or the settings' connect timeout, whichever comes first). Of several
    // servers, each is tried in turn with the connect timeout counted afresh, and the first that
    // suits target_session_attrs is taken.
    static asio::awaitable<util::Result<std::unique_ptr<Connection>>> open(
        asio::any_io_executor ex, std::shared_ptr<const ConnectSettings> settings,
        Clock::time_point deadline);

    // Sends one statement (simple protocol when params is null or empty) and drains its results.
    // If the wait is abandoned (cancellation), the connection is marked unusable.
    // A statement is not sent once `deadline` has passed; one still running then is cancelled, and
    // one that does not end within a grace period after that is given up. Either way the
    // connection is not used again: see cancel_at_deadline.
    // With `spill`, a result that turns out large is read on the spill's executor from then on.
    asio::awaitable<util::Result<Rows>> exec(std::string_view sql, const Params* params,
                                             bool binary_results = false,
                                             Clock::time_point deadline = Clock::time_point::max(),
                                             const Spill* spill = nullptr);

    // ---- pipeline mode: statements queued without waiting, sent together, results read back in
    // order (see Session). Entered on an idle connection; left once every result has been read.
    bool in_pipeline() const noexcept;
    util::Status pipe_enter();
    // Queues one statement (extended protocol, unnamed, with or without parameters).
    util::Status pipe_send(std::string_view sql, const Params& params, bool binary_results);
    // Ends a unit: the server runs what came before as one implicit transaction (unless it began
    // its own) and sends its results.
    util::Status pipe_sync();
    // From here until pipe_flush, what libpq writes to the socket as statements are queued (each
    // Sync flushes, and so does a statement past its output threshold) is gathered: small writes
    // are held, a large one takes what is held along, so that statements queued together reach
    // the server in one write.
    void pipe_gather();
    // Sends everything queued, what was gathered first; gives up at the deadline (the connection
    // is then unusable).
    asio::awaitable<util::Status> pipe_flush(Clock::time_point deadline);
    // Writes to the socket of statements sent through pipe_gather so far (for tests).
    std::size_t pipeline_writes() const noexcept { return pipeline_writes_; }
    // Where libpq's writes to `fd` go while this thread gathers them for a connection: true when
    // the write was taken care of (`result` is what send() returns), false for any other socket.
    static bool route_send(int fd, const void* buf, std::size_t len, int flags, long& result) noexcept;
    // The next statement's result: its rows, or its error (a statement skipped because an earlier
    // one of its unit failed reports that).
    asio::awaitable<util::Result<Rows>> pipe_result(Clock::time_point deadline);
    // Asks for the rows of the statement whose results come next one at a time (libpq's
    // single-row mode). Only possible before anything of that statement has been read; false
    // otherwise, and its rows then come all at once.
    bool pipe_single_row() noexcept;
    // The next rows of that statement: one row in single-row mode (all of them otherwise), and
    // `end` once the statement's results are over (with the last rows, if any). Reads from the
    // server only when libpq holds no complete row, so a reader that takes its time holds the
    // server back instead of the rows piling up here.
    struct RowBatch {
        std::optional<Rows> rows;
        bool end = false;
    };
    asio::awaitable<util::Result<RowBatch>> pipe_rows(Clock::time_point deadline);
    // Whether an error of pipe_result is that of a statement skipped after an earlier failure.
    static bool not_run(const util::Error& err) noexcept;
    // Reads the marker of the next Sync.
    asio::awaitable<util::Status> pipe_sync_result(Clock::time_point deadline);
    util::Status pipe_exit();
    bool in_transaction() const noexcept;

    // Connected, outside any transaction, nothing pending and never marked unusable: the only
    // state in which a connection may serve the next caller.
    bool reusable() const noexcept;
    // Connected, not marked unusable and not in the middle of a statement.
    bool can_send() const noexcept;
    // Checks without blocking whether the server has dropped an idle connection (a restart, a
    // terminated backend): reads whatever arrived while it sat idle.
    bool still_alive() noexcept;
    // Keeps the connection from going back to the pool.
    void discard() noexcept;

    // The largest statement sent or result row received so far, in bytes. libpq keeps its input
    // and output buffers at the largest size they ever needed, so this is roughly what the
    // connection holds on to while it sits idle.
    std::size_t largest_message() const noexcept { return largest_message_; }
    // The same for the statements alone: what the output buffer holds on to.
    std::size_t largest_statement() const noexcept { return largest_statement_; }

    // Where cancel requests go; without one, a statement past its deadline is given up at once.
    void set_canceller(std::shared_ptr<Canceller> canceller) { canceller_ = std::move(canceller); }

    int backend_pid() const noexcept;
    pg_conn* native() const noexcept { return conn_; }

    // Tells a Lease whether the pool the connection came from still exists.
    std::weak_ptr<void> home;
    // The realm whose lease the connection served last: the pool keeps it for that realm when it
    // can (its capacity stays, so the assignment allocates once).
    std::string last_realm;
    // When the pool closes the connection if it is still idle then (one with large buffers).
    Clock::time_point close_idle_at = Clock::time_point::max();

private:
    Connection(asio::any_io_executor ex, pg_conn* conn);

    // One libpq connect over `hosts` (their names resolved first); session_attrs, when given,
    // replaces the settings' target_session_attrs. `cancelled` tells an abandoned wait apart.
    static asio::awaitable<util::Result<std::unique_ptr<Connection>>> connect_to(
        asio::any_io_executor ex, const ConnectSettings& settings, std::span<const HostEntry> hosts,
        const char* session_attrs, Clock::time_point deadline, bool& cancelled);

    util::Error lost(std::source_location where = std::source_location::current());
    util::Error abandoned(std::source_location where = std::source_location::current());
    util::Status refresh_socket();
    asio::awaitable<util::Status> flush();
    asio::awaitable<util::Result<Rows>> collect(const Spill* spill = nullptr);
    // Takes one result of the statement being read into what it has given so far: `rows` gets
    // the rows (or a command's tag) unless an error came first, `err` the first error (that of the
    // server, or that the statement was skipped after an earlier one of its pipeline failed). A
    // status the connection cannot go on from marks it unusable and is returned by name.
    std::optional<std::string_view> take_result(pg_result* res, std::optional<Rows>& rows,
                                                std::optional<util::Error>& err);
    // The rest of collect() on the spill's executor; back on this one afterwards.
    asio::awaitable<util::Result<Rows>> collect_elsewhere(asio::any_io_executor ex);
    // Watches the socket and runs the deadline timer on `ex` from now on.
    util::Status move_to(asio::any_io_executor ex);
    // Waits until libpq holds the next result (PQisBusy false), reading as data arrives.
    asio::awaitable<util::Status> await_result(Clock::time_point deadline);
    util::Error timed_out(std::source_location where = std::source_location::current());
    static void on_notice(void* self, const pg_result* res);

    // The deadline of the statement in flight: armed when it is sent, disarmed when its results
    // are in.
    void arm_deadline(Clock::time_point deadline);
    void wait_deadline();
    void disarm_deadline();
    void cancel_at_deadline();
    void give_up();
    bool send_cancel();
    void note_result_size(const pg_result* res) noexcept;
    void watch_pipeline(Clock::time_point deadline);
    void unwatch_pipeline() noexcept;
    long gathered_send(const void* buf, std::size_t len, int flags) noexcept;
    bool push_held() noexcept;
    void ungather() noexcept;
    util::Error send_failed();

    // Lets a timer handler that runs after the connection is gone see that it is.
    struct Self {
        Connection* conn;
    };

    pg_conn* conn_ = nullptr;
    asio::posix::stream_descriptor sd_;
    asio::steady_timer deadline_timer_;
    // The deadline of the waits of a pipeline (see watch_pipeline).
    asio::steady_timer pipe_timer_;
    std::shared_ptr<Self> self_;
    std::shared_ptr<Canceller> canceller_;
    std::string sql_;              // NUL-terminated copy of the statement for libpq
    std::uint64_t statement_ = 0;  // counts statements, so that a late timer finds it is not its own
    std::size_t largest_message_ = 0;
    std::size_t largest_statement_ = 0;
    bool busy_ = false;
    bool broken_ = false;
    bool sending_ = false;  // the statement is not yet all with the server
    bool deadline_armed_ = false;
    bool cancel_requested_ = false;  // for the statement in flight
    bool gave_up_ = false;           // its deadline (and grace) ran out
    std::uint64_t pipe_watch_ = 0;   // counts arms of pipe_timer_, so that a late one finds it is not its own
    bool pipe_watching_ = false;
    bool pipe_timed_out_ = false;
    // Gathering libpq's writes (pipe_gather): the socket written to, whether statements are still
    // being queued, and the bytes libpq was told went out that are still here. Its capacity stays
    // with the connection.
    int gather_fd_ = -1;
    bool gather_open_ = false;
    std::string held_;
    std::size_t pipeline_writes_ = 0;
};

}  // namespace brimvale::pg
