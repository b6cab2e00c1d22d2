#include "pg/connection.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <span>

namespace brimvale::pg {

namespace {

using boost::system::error_code;
using Wait = asio::posix::stream_descriptor::wait_type;
namespace experimental = asio::experimental;

// How long a statement may take to end after its cancel request before the connection is given
// up. The server acts on a cancel within milliseconds unless it is itself stuck.
constexpr auto kCancelGrace = std::chrono::seconds(2);

std::string trimmed(const char* text) {
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// A coroutine that was cancelled throws on its next co_await of an operation; we turn that back
// into the error code so that every caller sees one path.
asio::awaitable<error_code> wait_one(asio::posix::stream_descriptor& sd, Wait w) {
    try {
        auto [ec] = co_await sd.async_wait(w, asio::as_tuple(asio::use_awaitable));
        co_return ec;
    } catch (const boost::system::system_error& e) {
        co_return e.code();
    }
}

enum class Ready { read, write, timeout, aborted };

// Readability and writability together: PQflush may need the server's replies read before it
// can write more.
asio::awaitable<Ready> wait_either(asio::posix::stream_descriptor& sd) {
    try {
        auto [order, ec_r, ec_w] =
            co_await experimental::make_parallel_group(sd.async_wait(Wait::wait_read, asio::deferred),
                                                       sd.async_wait(Wait::wait_write, asio::deferred))
                .async_wait(experimental::wait_for_one(), asio::use_awaitable);
        if (order[0] == 0) co_return ec_r ? Ready::aborted : Ready::read;
        co_return ec_w ? Ready::aborted : Ready::write;
    } catch (const boost::system::system_error&) {
        co_return Ready::aborted;
    }
}

asio::awaitable<Ready> wait_until(asio::posix::stream_descriptor& sd, Wait w, asio::steady_timer& timer) {
    try {
        auto [order, ec_io, ec_timer] =
            co_await experimental::make_parallel_group(sd.async_wait(w, asio::deferred),
                                                       timer.async_wait(asio::deferred))
                .async_wait(experimental::wait_for_one(), asio::use_awaitable);
        if (order[0] == 1) co_return ec_timer ? Ready::aborted : Ready::timeout;
        if (ec_io) co_return Ready::aborted;
        co_return w == Wait::wait_read ? Ready::read : Ready::write;
    } catch (const boost::system::system_error&) {
        co_return Ready::aborted;
    }
}

// SQLSTATE class 57P: the server is ending sessions (administrator command, crash of another
// backend, shutdown or recovery in progress).
bool server_going_away(std::string_view sqlstate) { return sqlstate.starts_with("57P"); }

// A server error after which the connection must not serve again, because nothing written through
// it can succeed: the session is read-only (25006, a primary turned read-only), the server is a
// standby (which also refuses BEGIN READ WRITE, with 0A000), or the server is going away. The next
// caller then gets a new connection, which goes to whichever server takes writes now.
bool must_leave(std::string_view sqlstate, const PGconn* conn) {
    if (sqlstate == "25006" || server_going_away(sqlstate)) return true;
    const char* standby = PQparameterStatus(conn, "in_hot_standby");
    return standby != nullptr && std::string_view(standby) == "on";
}

// The server's error of a result: its primary message (libpq's text when there is none) and SQLSTATE.
util::Error result_error(PGconn* conn, const PGresult* res) {
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    std::string msg = primary ? std::string(primary) : trimmed(PQresultErrorMessage(res));
    if (msg.empty()) msg = trimmed(PQerrorMessage(conn));
    util::Error err(std::move(msg));
    if (const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE)) err.sqlstate = state;
    return err;
}

constexpr std::string_view kNotRun = "statement not run: an earlier statement sent with it failed";

bool ends_session(const PGresult* res) {
    const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (severity == nullptr) return false;
    const std::string_view s(severity);
    return s == "FATAL" || s == "PANIC";
}

util::Error connect_error(std::string message) {
    util::Error e(std::move(message));
    e.connection_lost = true;
    return e;
}

// getaddrinfo cannot be interrupted, so the lookup runs on its own and the caller stops waiting for
// it at the deadline; a late answer lands in the shared state and is dropped.
struct Lookup {
    explicit Lookup(const asio::any_io_executor& ex) : resolver(ex), done(ex) {}
    asio::ip::tcp::resolver resolver;
    asio::steady_timer done;
    bool finished = false;
    error_code ec;
    std::vector<std::string> addresses;
};

asio::awaitable<util::Result<std::vector<std::string>>> resolve(asio::any_io_executor ex, std::string host,
                                                                Clock::time_point deadline) {
    auto st = std::make_shared<Lookup>(ex);
    st->done.expires_at(deadline);
    st->resolver.async_resolve(
        host, "", [st](const error_code& ec, asio::ip::tcp::resolver::results_type res) {
            st->finished = true;
            st->ec = ec;
            for (const auto& entry : res) {
                auto addr = entry.endpoint().address().to_string();
                if (std::find(st->addresses.begin(), st->addresses.end(), addr) == st->addresses.end()) {
                    st->addresses.push_back(std::move(addr));
                }
            }
            st->done.cancel();
        });
    try {
        co_await st->done.async_wait(asio::as_tuple(asio::use_awaitable));
    } catch (const boost::system::system_error&) {
    }
    if (!st->finished) {
        st->resolver.cancel();
        co_return util::fail(connect_error(
            fmt::format("could not translate host name \"{}\" to address: timeout expired", host)));
    }
    if (st->ec || st->addresses.empty()) {
        auto reason = st->ec ? st->ec.message() : std::string("no addresses");
        co_return util::fail(
            connect_error(fmt::format("could not translate host name \"{}\" to address: {}", host, reason)));
    }
    co_return std::move(st->addresses);
}

struct Target {
    std::string host, hostaddr, port;
    bool has_host = false, has_hostaddr = false, has_port = false;
};

void append(std::string& list, bool& first, const std::string& item) {
    if (!first) list += ',';
    list += item;
    first = false;
}

// host/hostaddr/port lists for libpq with every name of `hosts` replaced by its addresses; libpq
// tries them in order, and keeps `host` for certificate checks and .pgpass.
asio::awaitable<util::Result<Target>> plan_target(asio::any_io_executor ex, const ConnectSettings& s,
                                                  std::span<const HostEntry> hosts,
                                                  Clock::time_point deadline) {
    Target t;
    if (!s.hostaddr.empty()) {
        t.hostaddr = s.hostaddr;
        t.has_hostaddr = true;
        co_return t;
    }
    if (hosts.empty()) co_return t;

    bool any_port =
        std::any_of(hosts.begin(), hosts.end(), [](const HostEntry& h) { return !h.port.empty(); });
    bool first = true, first_addr = true, first_port = true;
    std::optional<util::Error> lookup_error;
    for (const auto& h : hosts) {
        std::vector<std::string> addrs{std::string()};
        if (h.resolve) {
            auto r = co_await resolve(ex, h.host, deadline);
            if (!r) {
                if (!lookup_error) lookup_error = std::move(r).error();
                continue;
            }
            addrs = std::move(*r);
        }
        for (const auto& a : addrs) {
            append(t.host, first, h.host);
            append(t.hostaddr, first_addr, a);
            if (!a.empty()) t.has_hostaddr = true;
            if (any_port) append(t.port, first_port, h.port);
        }
    }
    if (first) co_return util::fail(std::move(*lookup_error));
    t.has_host = true;
    t.has_port = any_port;
    co_return t;
}

}  // namespace

Connection::Connection(asio::any_io_executor ex, pg_conn* conn)
    : conn_(conn), sd_(ex), deadline_timer_(ex), pipe_timer_(ex), self_(std::make_shared<Self>(Self{this})) {}

// Notices would otherwise go to stderr. A FATAL one is the server's goodbye to a session it is
// ending (a terminated backend, a shutdown): libpq hands it over as a notice when it arrives on an
// idle connection, often before the close itself is seen, so the connection is marked unusable
// here rather than failing the next caller's statement. An immediate shutdown says goodbye with a
// WARNING of class 57P instead.
void Connection::on_notice(void* self, const PGresult* res) {
    const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    const std::string_view s(severity != nullptr ? severity : "");
    if (s == "FATAL" || s == "PANIC" || (state != nullptr && server_going_away(state)))
        static_cast<Connection*>(self)->broken_ = true;
}

Connection::~Connection() {
    self_->conn = nullptr;
    ungather();
    // libpq owns the socket and closes it in PQfinish; Asio must only forget it.
    if (sd_.is_open()) sd_.release();
    if (conn_) PQfinish(conn_);
}

util::Error Connection::lost(std::source_location where) {
    broken_ = true;
    util::Error e(trimmed(PQerrorMessage(conn_)), where);
    e.connection_lost = true;
    return e;
}

util::Error Connection::abandoned(std::source_location where) {
    // The server may still be sending this statement's results; nobody will read them.
    broken_ = true;
    if (gave_up_) {
        return util::Error(
            sending_ ? "request deadline passed while the statement was being sent"
                     : "request deadline passed and the statement did not end after a cancel request",
            where);
    }
    // Closing the connection does not stop a statement that is not sending anything (a lock wait,
    // a long sort): the server would run it to the end for nobody.
    if ((busy_ || in_pipeline()) && !sending_ && !cancel_requested_) {
        cancel_requested_ = true;
        (void)send_cancel();
    }
    return util::Error("database statement abandoned before its results arrived", where);
}

// One cancel request for the statement in flight.
bool Connection::send_cancel() {
    if (!canceller_) return false;
    return canceller_->request(PQgetCancel(conn_));
}

void Connection::arm_deadline(Clock::time_point deadline) {
    ++statement_;
    cancel_requested_ = false;
    gave_up_ = false;
    if (deadline == Clock::time_point::max()) return;
    deadline_armed_ = true;
    deadline_timer_.expires_at(deadline);
    wait_deadline();
}

void Connection::wait_deadline() {
    deadline_timer_.async_wait([self = self_, statement = statement_](const error_code& ec) {
        Connection* c = self->conn;
        if (ec || c == nullptr || c->statement_ != statement || !c->busy_) return;
        c->cancel_at_deadline();
    });
}

void Connection::disarm_deadline() {
    if (!deadline_armed_) return;
    deadline_armed_ = false;
    deadline_timer_.cancel();
}

// A statement still running at its request's deadline has no one left to answer; the server is
// asked to stop it rather than spend itself on a result that would be thrown away. A statement
// still being sent cannot be cancelled (the server acts on a cancel only once it has the whole
// statement), and one that ignores its cancel is not waited for beyond the grace period: in both
// cases the connection is given up, and closing it ends the statement on the server.
void Connection::cancel_at_deadline() {
    if (sending_ || cancel_requested_) {
        give_up();
        return;
    }
    cancel_requested_ = true;
    if (!send_cancel()) {
        give_up();
        return;
    }
    deadline_timer_.expires_after(kCancelGrace);
    wait_deadline();
}

void Connection::give_up() {
    gave_up_ = true;
    error_code ignored;
    // Ends the waits of exec, which then reports the statement abandoned.
    sd_.cancel(ignored);
}

// Approximately the largest message of a result: its largest row. Only results whose whole size
// passes the bound that matters can hold such a row, so most are not looked at row by row.
void Connection::note_result_size(const PGresult* res) noexcept {
    const std::size_t total = PQresultMemorySize(res);
    if (total <= largest_message_) return;
    const int rows = PQntuples(res), cols = PQnfields(res);
    for (int r = 0; r < rows; ++r) {
        std::size_t row = 0;
        for (int c = 0; c < cols; ++c) row += static_cast<std::size_t>(PQgetlength(res, r, c));
        largest_message_ = std::max(largest_message_, row);
    }
}

util::Status Connection::move_to(asio::any_io_executor ex) {
    const bool armed = deadline_armed_;
    const auto expiry = deadline_timer_.expiry();
    disarm_deadline();
    if (sd_.is_open()) sd_.release();
    // A wait cancelled on the old timer still runs its handler there, and leaves at its error.
    deadline_timer_ = asio::steady_timer(ex);
    sd_ = asio::posix::stream_descriptor(std::move(ex));
    if (armed) {
        deadline_armed_ = true;
        deadline_timer_.expires_at(expiry);
        wait_deadline();
    }
    return refresh_socket();
}

util::Status Connection::refresh_socket() {
    if (sd_.is_open()) sd_.release();
    int fd = PQsocket(conn_);
    if (fd < 0) return util::fail(lost());
    error_code ec;
    sd_.assign(fd, ec);
    if (ec) {
        broken_ = true;
        return util::fail(
            connect_error(fmt::format("could not watch the database socket: {}", ec.message())));
    }
    return {};
}

asio::awaitable<util::Result<std::unique_ptr<Connection>>> Connection::open(
    asio::any_io_executor ex, std::shared_ptr<const ConnectSettings> settings, Clock::time_point deadline) {
    const ConnectSettings& s = *settings;
    auto until = [&] {
        if (!s.connect_timeout) return deadline;
        return std::min(deadline, Clock::now() + *s.connect_timeout);
    };
    bool cancelled = false;
    if (s.hosts.size() < 2) co_return co_await connect_to(ex, s, s.hosts, nullptr, until(), cancelled);

    // Several servers. libpq would try them in turn within one connect, but only its blocking connect
    // enforces the connect timeout, per server. Trying each server on its own gives each the timeout
    // afresh, so that a server that never answers (a machine that is gone) costs one timeout and the
    // next server, the primary after a failover, is still reached.
    const std::string* wanted = s.find("target_session_attrs");
    // prefer-standby takes a standby if any answers and else any server: two rounds, one server at
    // a time.
    std::vector<const char*> rounds{nullptr};
    if (wanted != nullptr && *wanted == "prefer-standby") rounds = {"standby", "any"};
    std::string failures;
    for (const char* attrs : rounds) {
        for (const HostEntry& h : s.hosts) {
            auto c = co_await connect_to(ex, s, std::span(&h, 1), attrs, until(), cancelled);
            if (c || cancelled) co_return std::move(c);
            if (!failures.empty()) failures += '\n';
            failures += c.error().message();
            if (Clock::now() >= deadline) co_return util::fail(connect_error(std::move(failures)));
        }
    }
    co_return util::fail(connect_error(std::move(failures)));
}

asio::awaitable<util::Result<std::unique_ptr<Connection>>> Connection::connect_to(
    asio::any_io_executor ex, const ConnectSettings& settings, std::span<const HostEntry> hosts,
    const char* session_attrs, Clock::time_point deadline, bool& cancelled) {
    auto target = co_await plan_target(ex, settings, hosts, deadline);
    if (!target) co_return util::fail(std::move(target).error());

    std::vector<const char*> keys, values;
    for (const auto& [k, v] : settings.params) {
        if (session_attrs != nullptr && k == "target_session_attrs") continue;
        keys.push_back(k.c_str());
        values.push_back(v.c_str());
    }
    if (session_attrs != nullptr) {
        keys.push_back("target_session_attrs");
        values.push_back(session_attrs);
    }
    if (target->has_host) {
        keys.push_back("host");
        values.push_back(target->host.c_str());
    }
    if (target->has_hostaddr) {
        keys.push_back("hostaddr");
        values.push_back(target->hostaddr.c_str());
    }
    if (target->has_port) {
        keys.push_back("port");
        values.push_back(target->port.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);

    PGconn* raw = PQconnectStartParams(keys.data(), values.data(), 0);
    if (raw == nullptr) co_return util::fail(connect_error("out of memory allocating a database connection"));
    std::unique_ptr<Connection> c(new Connection(ex, raw));
    PQsetNoticeReceiver(raw, &Connection::on_notice, c.get());
    if (PQstatus(raw) == CONNECTION_BAD) co_return util::fail(c->lost());

    asio::steady_timer timer(ex);
    // libpq has already sent what it could; per its protocol the first wait is for writability.
    PostgresPollingStatusType poll = PGRES_POLLING_WRITING;
    while (poll != PGRES_POLLING_OK) {
        if (poll == PGRES_POLLING_FAILED) co_return util::fail(c->lost());
        // libpq may have opened a new socket (next host or address, a retry without TLS), even
        // under the old number, so the descriptor is registered afresh for every wait.
        auto sock = c->refresh_socket();
        if (!sock) co_return util::fail(std::move(sock).error());
        timer.expires_at(deadline);
        Ready r = co_await wait_until(
            c->sd_, poll == PGRES_POLLING_READING ? Wait::wait_read : Wait::wait_write, timer);
        if (r == Ready::timeout) {
            if (settings.hosts.size() < 2)
                co_return util::fail(connect_error("timeout expired while connecting to the database"));
            co_return util::fail(connect_error(fmt::format(
                "connection to server \"{}\", port {} failed: timeout expired", hosts.front().host,
                hosts.front().port.empty() ? std::string("(default)") : hosts.front().port)));
        }
        if (r == Ready::aborted) {
            cancelled = true;
            co_return util::fail(connect_error("connecting to the database was cancelled"));
        }
        poll = PQconnectPoll(raw);
    }
    if (PQsetnonblocking(raw, 1) != 0) co_return util::fail(c->lost());
    auto sock = c->refresh_socket();
    if (!sock) co_return util::fail(std::move(sock).error());
    co_return c;
}

bool Connection::reusable() const noexcept {
    return !broken_ && !busy_ && PQstatus(conn_) == CONNECTION_OK &&
           PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

bool Connection::can_send() const noexcept { return !broken_ && !busy_ && PQstatus(conn_) == CONNECTION_OK; }

bool Connection::still_alive() noexcept {
    if (!reusable()) return false;
    pollfd p{PQsocket(conn_), POLLIN, 0};
    int n = ::poll(&p, 1, 0);
    if (n == 0) return true;
    if (n < 0) return errno == EINTR;
    if (!PQconsumeInput(conn_)) {
        broken_ = true;
        return false;
    }
    // PQisBusy parses what arrived, which may be the server's goodbye (see on_notice).
    const bool busy = PQisBusy(conn_);
    return !busy && reusable();
}

int Connection::backend_pid() const noexcept { return PQbackendPID(conn_); }

asio::awaitable<util::Status> Connection::flush() {
    for (;;) {
        int r = PQflush(conn_);
        if (r == 0) co_return util::Status{};
        if (r < 0) co_return util::fail(lost());
        Ready ready = co_await wait_either(sd_);
        if (ready == Ready::aborted) co_return util::fail(abandoned());
        // The server may be waiting for us to read before it accepts more of a large statement.
        if (ready == Ready::read && !PQconsumeInput(conn_)) co_return util::fail(lost());
    }
}

asio::awaitable<util::Result<Rows>> Connection::exec(std::string_view sql, const Params* params,
                                                     bool binary_results, Clock::time_point deadline,
                                                     const Spill* spill) {
    if (broken_ || PQstatus(conn_) != CONNECTION_OK) {
        util::Error e("database connection is not usable");
        e.connection_lost = true;
        co_return util::fail(std::move(e));
    }
    if (busy_) co_return util::fail("database connection is already running a statement");
    // Nobody is left to answer; the connection stays as it is.
    if (Clock::now() >= deadline)
        co_return util::fail("request deadline passed before the statement was sent");

    sql_.assign(sql);
    std::size_t size = sql_.size();
    int sent;
    if (params != nullptr && params->size() > 0) {
        // A text parameter ends at its first NUL byte on the wire; refuse rather than truncate.
        if (int bad = params->nul_in_text(); bad >= 0) {
            co_return util::fail(fmt::format("text parameter ${} contains a NUL byte", bad + 1));
        }
        sent =
            PQsendQueryParams(conn_, sql_.c_str(), static_cast<int>(params->size()), nullptr,
                              params->values(), params->lengths(), params->formats(), binary_results ? 1 : 0);
        size += params->bytes();
    } else {
        sent = PQsendQuery(conn_, sql_.c_str());
    }
    if (!sent) co_return util::fail(lost());
    largest_statement_ = std::max(largest_statement_, size);
    largest_message_ = std::max(largest_message_, size);
    busy_ = true;
    sending_ = true;
    arm_deadline(deadline);
    // However this coroutine ends, the timer must not outlive the statement.
    struct Disarm {
        Connection* c;
        ~Disarm() {
            c->disarm_deadline();
            c->sending_ = false;
            // A cancel request arrives at the server whenever it arrives, and stops whatever the
            // backend runs at that moment: after one, the connection carries no other statement.
            if (c->cancel_requested_) c->broken_ = true;
        }
    } disarm{this};

    auto flushed = co_await flush();
    if (!flushed) co_return util::fail(std::move(flushed).error());
    sending_ = false;
    auto rows = co_await collect(spill);
    if (!rows && cancel_requested_ && !gave_up_ && rows.error().sqlstate == "57014")
        co_return util::fail(std::move(rows).error().wrap("request deadline passed"));
    co_return rows;
}

std::optional<std::string_view> Connection::take_result(PGresult* res, std::optional<Rows>& rows,
                                                        std::optional<util::Error>& err) {
    note_result_size(res);
    Rows current(res);
    switch (PQresultStatus(res)) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
        case PGRES_EMPTY_QUERY:
            if (!err) rows = std::move(current);
            return std::nullopt;
        case PGRES_PIPELINE_ABORTED:
            if (!err) err.emplace(std::string(kNotRun));
            return std::nullopt;
        case PGRES_FATAL_ERROR:
        case PGRES_NONFATAL_ERROR:
        case PGRES_BAD_RESPONSE:
            if (!err) {
                err.emplace(result_error(conn_, res));
                if (must_leave(err->sqlstate, conn_)) broken_ = true;
            }
            // The server's goodbye (a terminated backend, a shutdown) comes as a FATAL error ahead
            // of the close, which libpq has not seen yet.
            if (ends_session(res)) broken_ = true;
            return std::nullopt;
        default:
            // COPY needs a protocol we do not speak, and a state out of its place means we are out
            // of step with libpq: either way the connection cannot be brought back to idle.
            broken_ = true;
            return PQresStatus(PQresultStatus(res));
    }
}

asio::awaitable<util::Result<Rows>> Connection::collect(const Spill* spill) {
    std::optional<Rows> last;
    std::optional<util::Error> err;
    int reads = 0;
    for (;;) {
        while (PQisBusy(conn_)) {
            error_code ec = co_await wait_one(sd_, Wait::wait_read);
            if (ec) co_return util::fail(abandoned());
            // libpq reads whatever has arrived each time: a result still incomplete after one
            // read is larger than the socket buffers hold, some hundreds of kilobytes at least.
            if (spill != nullptr && ++reads > 1 && !last && !err && !cancel_requested_)
                co_return co_await collect_elsewhere(spill->ex);
            if (!PQconsumeInput(conn_)) {
                broken_ = true;
                // libpq turns a dropped connection into an error result; take it if it is there.
                if (PQisBusy(conn_)) co_return util::fail(lost());
                break;
            }
        }
        PGresult* res = PQgetResult(conn_);
        if (res == nullptr) break;
        if (auto status = take_result(res, last, err))
            co_return util::fail(fmt::format("unsupported result status {}", *status));
    }
    busy_ = false;
    if (PQstatus(conn_) == CONNECTION_BAD) {
        broken_ = true;
        if (err) err->connection_lost = true;
    }
    if (err) co_return util::fail(std::move(*err));
    if (!last) co_return Rows();
    co_return std::move(*last);
}

asio::awaitable<util::Result<Rows>> Connection::collect_elsewhere(asio::any_io_executor ex) {
    const auto home = sd_.get_executor();
    if (auto moved = move_to(ex); !moved) co_return util::fail(std::move(moved).error());
    // The deadline timer now runs on `ex` too, and is disarmed there: its handler and the reading
    // never run at once.
    auto rest = [this]() -> asio::awaitable<util::Result<Rows>> {
        auto rows = co_await collect();
        disarm_deadline();
        co_return rows;
    };
    auto rows = co_await asio::co_spawn(ex, rest(), asio::use_awaitable);
    if (auto back = move_to(home); !back) {
        broken_ = true;
        if (rows) co_return util::fail(std::move(back).error());
    }
    co_return rows;
}

// ---- pipeline mode ------------------------------------------------------------------------------

util::Error Connection::timed_out(std::source_location where) {
    // The statement may still be running; nobody will read what it sends. Closing the connection
    // does not stop one that sends nothing meanwhile (a lock wait, a long sort), so the server is
    // asked to stop it too.
    broken_ = true;
    if (!cancel_requested_ && in_pipeline()) {
        cancel_requested_ = true;
        (void)send_cancel();
    }
    return util::Error("timed out waiting for the database", where);
}

bool Connection::in_pipeline() const noexcept { return PQpipelineStatus(conn_) != PQ_PIPELINE_OFF; }

bool Connection::in_transaction() const noexcept { return PQtransactionStatus(conn_) != PQTRANS_IDLE; }

util::Status Connection::pipe_enter() {
    if (in_pipeline()) return {};
    if (broken_ || busy_ || PQstatus(conn_) != CONNECTION_OK) {
        util::Error e("database connection is not usable");
        e.connection_lost = true;
        return util::fail(std::move(e));
    }
    if (!PQenterPipelineMode(conn_)) return util::fail(lost());
    return {};
}

util::Status Connection::pipe_send(std::string_view sql, const Params& params, bool binary_results) {
    if (broken_ || PQstatus(conn_) != CONNECTION_OK) {
        util::Error e("database connection is not usable");
        e.connection_lost = true;
        return util::fail(std::move(e));
    }
    // A text parameter ends at its first NUL byte on the wire; refuse rather than truncate.
    if (int bad = params.nul_in_text(); bad >= 0) {
        return util::fail(fmt::format("text parameter ${} contains a NUL byte", bad + 1));
    }
    sql_.assign(sql);
    largest_statement_ = std::max(largest_statement_, sql_.size() + params.bytes());
    largest_message_ = std::max(largest_message_, largest_statement_);
    const int n = static_cast<int>(params.size());
    if (!PQsendQueryParams(conn_, sql_.c_str(), n, nullptr, n ? params.values() : nullptr,
                           n ? params.lengths() : nullptr, n ? params.formats() : nullptr,
                           binary_results ? 1 : 0))
        return util::fail(lost());
    return {};
}

util::Status Connection::pipe_sync() {
    if (!PQpipelineSync(conn_)) return util::fail(lost());
    return {};
}

asio::awaitable<util::Status> Connection::pipe_flush(Clock::time_point deadline) {
    // Whatever libpq writes from now on goes out at once, behind what was gathered.
    gather_open_ = false;
    struct Ungather {
        Connection* c;
        ~Ungather() { c->ungather(); }
    } ungather{this};
    for (;;) {
        if (!held_.empty() && !push_held()) co_return util::fail(send_failed());
        int r = PQflush(conn_);
        if (r < 0) co_return util::fail(lost());
        if (r == 0 && held_.empty()) co_return util::Status{};
        // The server may be waiting for us to read its results before it takes more input.
        if (Clock::now() >= deadline) co_return util::fail(timed_out());
        watch_pipeline(deadline);
        Ready ready = co_await wait_either(sd_);
        const bool timed_out_now = pipe_timed_out_;
        unwatch_pipeline();
        if (timed_out_now) co_return util::fail(timed_out());
        if (ready == Ready::aborted) co_return util::fail(abandoned());
        if (ready == Ready::read && !PQconsumeInput(conn_)) co_return util::fail(lost());
    }
}

asio::awaitable<util::Status> Connection::await_result(Clock::time_point deadline) {
    while (PQisBusy(conn_)) {
        if (Clock::now() >= deadline) co_return util::fail(timed_out());
        watch_pipeline(deadline);
        error_code ec = co_await wait_one(sd_, Wait::wait_read);
        const bool timed_out_now = pipe_timed_out_;
        unwatch_pipeline();
        if (timed_out_now) co_return util::fail(timed_out());
        if (ec) co_return util::fail(abandoned());
        if (!PQconsumeInput(conn_)) {
            broken_ = true;
            // libpq turns a dropped connection into an error result; take it if it is there.
            if (PQisBusy(conn_)) co_return util::fail(lost());
            break;
        }
    }
    co_return util::Status{};
}

asio::awaitable<util::Result<Rows>> Connection::pipe_result(Clock::time_point deadline) {
    std::optional<Rows> rows;
    std::optional<util::Error> err;
    // A statement's results end with a null result. A lost connection can end them without one,
    // and then nothing more arrives: a null on an idle connection ends the wait as well.
    for (;;) {
        if (auto ready = co_await await_result(deadline); !ready)
            co_return util::fail(std::move(ready).error());
        PGresult* res = PQgetResult(conn_);
        if (res == nullptr) {
            if (rows || err || PQstatus(conn_) == CONNECTION_BAD) break;
            // Nothing was queued for this read: the caller is out of step with the pipeline.
            broken_ = true;
            co_return util::fail("no statement result pending on the database connection");
        }
        if (auto status = take_result(res, rows, err))
            co_return util::fail(fmt::format("unexpected result status {} in a pipeline", *status));
    }
    if (PQstatus(conn_) == CONNECTION_BAD || broken_) {
        broken_ = true;
        if (!err) err.emplace(lost());
        err->connection_lost = true;
    }
    if (err) co_return util::fail(std::move(*err));
    co_return std::move(*rows);
}

bool Connection::pipe_single_row() noexcept { return PQsetSingleRowMode(conn_) == 1; }

asio::awaitable<util::Result<Connection::RowBatch>> Connection::pipe_rows(Clock::time_point deadline) {
    if (auto ready = co_await await_result(deadline); !ready) co_return util::fail(std::move(ready).error());
    PGresult* res = PQgetResult(conn_);
    if (res == nullptr) {
        if (PQstatus(conn_) == CONNECTION_BAD) {
            broken_ = true;
            util::Error err = lost();
            err.connection_lost = true;
            co_return util::fail(std::move(err));
        }
        co_return RowBatch{std::nullopt, true};
    }
    if (PQresultStatus(res) == PGRES_SINGLE_TUPLE) {
        note_result_size(res);
        co_return RowBatch{Rows(res), false};
    }
    std::optional<Rows> current;
    std::optional<util::Error> err;
    if (auto status = take_result(res, current, err))
        co_return util::fail(fmt::format("unexpected result status {} in a pipeline", *status));
    // The statement's results end with a null result (unless the connection is lost first).
    while (PQstatus(conn_) != CONNECTION_BAD) {
        if (auto ready = co_await await_result(deadline); !ready)
            co_return util::fail(std::move(ready).error());
        PGresult* more = PQgetResult(conn_);
        if (more == nullptr) break;
        PQclear(more);
    }
    if (PQstatus(conn_) == CONNECTION_BAD || broken_) {
        broken_ = true;
        if (!err) err.emplace(lost());
        err->connection_lost = true;
    }
    if (err) co_return util::fail(std::move(*err));
    RowBatch last{std::nullopt, true};
    if (current && current->size() > 0) last.rows = std::move(current);
    co_return last;
}

asio::awaitable<util::Status> Connection::pipe_sync_result(Clock::time_point deadline) {
    if (auto ready = co_await await_result(deadline); !ready) co_return util::fail(std::move(ready).error());
    PGresult* res = PQgetResult(conn_);
    if (res == nullptr) {
        broken_ = true;
        if (PQstatus(conn_) == CONNECTION_BAD) co_return util::fail(lost());
        co_return util::fail("no pipeline sync pending on the database connection");
    }
    if (PQresultStatus(res) == PGRES_PIPELINE_SYNC) {
        PQclear(res);
        co_return util::Status{};
    }
    util::Error err = result_error(conn_, res);
    PQclear(res);
    broken_ = true;
    if (PQstatus(conn_) == CONNECTION_BAD) err.connection_lost = true;
    co_return util::fail(std::move(err));
}

void Connection::discard() noexcept {
    broken_ = true;
    ungather();
    unwatch_pipeline();
}

bool Connection::not_run(const util::Error& err) noexcept {
    return err.sqlstate.empty() && err.message() == kNotRun;
}

util::Status Connection::pipe_exit() {
    unwatch_pipeline();
    if (!in_pipeline()) return {};
    if (!PQexitPipelineMode(conn_)) {
        broken_ = true;
        return util::fail(trimmed(PQerrorMessage(conn_)));
    }
    return {};
}

}  // namespace brimvale::pg
