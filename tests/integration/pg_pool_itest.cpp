// The PostgreSQL layer against the real test cluster: connecting, statements, transactions, and how
// the pool behaves under contention, deadlines, dropped backends, restarts and close().

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "pg/connection.hpp"
#include "pg/pg.hpp"
#include "pg/session.hpp"
#include "support/harness.hpp"

namespace brimvale::pg {
namespace {

using namespace std::chrono_literals;
namespace t = brimvale::test;
using namespace boost::asio::experimental::awaitable_operators;

// Spawns the coroutine on `io` and drives the context from this thread until it has no work left
// or `limit` passes. It does not stop when the coroutine ends, so detached coroutines spawned
// earlier and timers still pending get their turn too. A test that must look at the pool before
// such a timer fires uses run_until_done() instead.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw, std::chrono::steady_clock::duration limit = 30s) {
    auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
    // A context that ran out of work in an earlier call counts as stopped, and its run functions
    // then return at once. Without the restart the second run() of a test would execute nothing
    // and report a coroutine that did not finish.
    io.restart();
    io.run_for(limit);
    // The future is tested before get() because nothing else drives `io`: get() on an unfinished
    // coroutine would block this thread for good. Once it is ready, get() returns the result or
    // rethrows what the coroutine threw.
    if (fut.wait_for(0s) != std::future_status::ready)
        throw std::runtime_error("coroutine did not finish in time");
    return fut.get();
}

// Like run(), but returns as soon as the coroutine is done, leaving the pool's own timers pending.
template <class T>
T run_until_done(asio::io_context& io, asio::awaitable<T> aw) {
    auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
    io.restart();
    // The bound is checked between handlers: a pass of the loop runs at most one handler and waits
    // up to 100 ms for it, so the loop leaves soon after the future turns ready or the 30 s are
    // over.
    const auto until = Clock::now() + 30s;
    while (fut.wait_for(0s) != std::future_status::ready && Clock::now() < until) io.run_one_for(100ms);
    if (fut.wait_for(0s) != std::future_status::ready)
        throw std::runtime_error("coroutine did not finish in time");
    return fut.get();
}

// Quotes a value for a libpq connection string: single quotes around it, and a backslash before a
// quote or backslash inside. The value c'd\e becomes 'c\'d\\e'. An empty value becomes '', which
// keeps the pair well formed, and a comma passes unchanged, so lists of hosts and ports can go
// through here as well.
std::string conn_value(std::string_view v) {
    std::string out = "'";
    for (char c : v) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// The service's connection string shape, pointed at the test cluster; `extra` pairs override.
std::string conninfo(const std::string& app, const std::string& extra = "") {
    const auto& s = t::services();
    // `binary_parameters` is not an option libpq knows, so a connection made with this string also
    // shows that the pool copes with it before libpq sees it. Other unknown keywords are still
    // refused, as ConnectFailuresAreReportedAndFreeTheirSlot expects for `colour`.
    std::string out = "user=" + conn_value(s.pg_user) + " password=" + conn_value(s.pg_password) +
                      " dbname=" + conn_value(s.pg_database) + " host=" + conn_value(s.pg_host) +
                      " port=" + conn_value(std::to_string(s.pg_port)) +
                      " sslmode='disable' binary_parameters=yes" + " application_name=" + conn_value(app);
    // Overriding works by position: the extra pairs repeat keywords already given, such as host or
    // user, and the later one counts. They must therefore stay at the end, and callers quote their
    // values with conn_value() themselves.
    if (!extra.empty()) out += " " + extra;
    return out;
}

// Asks the server, through a separate sql_exec() call, how many backends carry this application
// name. This is the server's view and can lag behind pool.stats(), so a check made after
// connections close goes through wait_backends().
int backends(const std::string& app) {
    return std::stoi(
        t::sql_exec("SELECT count(*) FROM pg_stat_activity WHERE application_name = " + t::sql_literal(app)));
}

// Backends end asynchronously after termination or a client's goodbye.
bool wait_backends(const std::string& app, int want) {
    // 300 rounds of 10 ms give the server about three seconds, plus the time of the queries. That
    // is far below the 30 s sleeps some tests leave behind, so a backend that goes away in time
    // was cancelled or ended and did not simply finish its sleep.
    for (int i = 0; i < 300; ++i) {
        if (backends(app) == want) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The ordinary deadline of a test, counted from the moment of the call, so it is asked for anew at
// each statement. It is shorter than the 30 s of run(): a stuck wait then comes back as the pool's
// own error, not as an exception from run().
Clock::time_point soon() { return Clock::now() + 10s; }

// Opens `n` connections at once and leaves them idle.
void warm_up(asio::io_context& io, Pool& pool, int n) {
    // The 50 ms sleep keeps a connection occupied while the other coroutines ask for theirs, so
    // `n` callers need `n` connections and cannot share one. `n` must not exceed the pool's limit,
    // or the extra callers just queue.
    auto warm = [&]() -> asio::awaitable<void> {
        (void)co_await pool.query("SELECT pg_sleep(0.05)", Params(), soon());
    };
    // The coroutines refer to the local closure and to the caller's pool, so the context has to be
    // run before this function returns. Errors are dropped here; callers that depend on the count
    // check pool.stats().idle afterwards.
    for (int i = 0; i < n; ++i) asio::co_spawn(io, warm(), asio::detached);
    io.restart();
    io.run_for(10s);
}

// The seed makes the bytes the same on every run, so a failed round trip can be repeated. Taking
// the low byte of each number yields the whole range, zeros, quotes and backslashes included,
// which is what the encoders have to survive.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// The fixture owns the io_context, while pools and leases are locals of the test bodies. Locals
// are destroyed first, so a pool never outlives the context it runs on, and a lease declared after
// its pool goes back before the pool is destroyed.
class PgPool : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The table stays in the database between runs, hence IF NOT EXISTS. A change to these
        // columns does not reach a database that already has the table.
        t::sql_exec(
            "CREATE TABLE IF NOT EXISTS pg_itest_items (id bigserial PRIMARY KEY, name text, data bytea, "
            "score double precision, n bigint, entry bytea[])");
        // The table is created through sql_exec() but used by the pools as pg_user. Ownership
        // gives that user the right to insert, update and select without separate grants.
        t::sql_exec("ALTER TABLE pg_itest_items OWNER TO " + t::services().pg_user);
    }
    // TRUNCATE leaves the id sequence where it was, so ids keep rising from test to test. Tests
    // therefore take an id from RETURNING and do not expect the first row to be number 1.
    void SetUp() override { t::sql_exec("TRUNCATE pg_itest_items"); }

    // A fresh application name per test keeps backend counts apart.
    std::string app() const {
        // The name belongs to the test, not to a case inside it: the pools of one test share it,
        // and a count taken in a later case includes what an earlier pool still has open on the
        // server.
        return std::string("pgit_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    asio::io_context io;
};

// ---- connecting ------------------------------------------------------------------------------

TEST_F(PgPool, ConnectsOverTcpUnixSocketAndHostNameWithTheSessionSettings) {
    const auto& s = t::services();
    struct Case {
        const char* name;
        std::string extra;
        const char* via_socket;
    };
    // `extra` replaces the host of the base string, so the same query runs over each transport.
    // `via_socket` is the expected text of `inet_server_addr() IS NULL`, which holds for
    // Unix-socket sessions because those have no server address.
    const Case cases[] = {
        {"tcp", "", "f"},
        {"unix socket", "host=" + conn_value(s.pg_socket_dir), "t"},
        {"host name", "host=localhost", "f"},
        // No TLS is attempted over a Unix socket, whatever the mode.
        {"unix socket, require", "host=" + conn_value(s.pg_socket_dir) + " sslmode=require", "t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pool for each case, so the query has to open a connection with that case's string
        // and cannot reuse the previous one.
        Pool pool(io.get_executor(), conninfo(app(), c.extra), 2);
        auto rows = run(io, pool.query("SELECT current_user, current_database(), inet_server_addr() IS NULL, "
                                       "current_setting('DateStyle'), current_setting('extra_float_digits'), "
                                       "current_setting('client_encoding'), now()::timestamp(0)::text",
                                       Params(), soon()));
        ASSERT_TRUE(rows) << rows.error().message();
        ASSERT_EQ(rows->size(), 1);
        EXPECT_EQ(rows->get(0, 0), s.pg_user);
        EXPECT_EQ(rows->get(0, 1), s.pg_database);
        EXPECT_EQ(rows->get(0, 2), c.via_socket);
        // These three settings decide how the server writes dates, floating-point numbers and
        // text. The code that reads results depends on them, so they are checked on every
        // transport and not left to the server's defaults.
        EXPECT_EQ(rows->get(0, 3), "ISO, MDY");
        EXPECT_EQ(rows->get(0, 4), "2");
        EXPECT_EQ(rows->get(0, 5), "UTF8");
        EXPECT_EQ(rows->get(0, 6).size(), 19u) << rows->get(0, 6);  // 2006-01-02 15:04:05
    }
}

// No statement outlives the request deadline (10 s) unless the user's options say otherwise; the
// formats we parse stay ours whatever they say.
TEST_F(PgPool, StatementTimeoutDefaultsToTheRequestDeadlineUnlessTheOptionsSetOne) {
    struct Case {
        const char* name;
        const char* pgoptions;  // nullptr: unset
        std::string extra;
        const char* timeout;
    };
    // The expected values are what current_setting prints: the largest unit that divides the value
    // evenly, so 1234 comes back as 1234ms and the 10-second default as 10s. The last case sets
    // PGOPTIONS without a statement_timeout, which must leave the default in force instead of
    // switching it off.
    const Case cases[] = {
        {"default", nullptr, "", "10s"},
        {"PGOPTIONS", "-c statement_timeout=1234 -c DateStyle=German", "", "1234ms"},
        {"options keyword", nullptr, "options='-c statement_timeout=2s'", "2s"},
        {"PGOPTIONS without a time-out", "-c work_mem=64kB", "", "10s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The variable is set just around the pool's constructor and removed before `io` runs. The
        // pool has to pick it up while it is being built, and the following case starts with a
        // clean environment.
        if (c.pgoptions) ::setenv("PGOPTIONS", c.pgoptions, 1);
        Pool pool(io.get_executor(), conninfo(app(), c.extra), 1);
        ::unsetenv("PGOPTIONS");
        auto rows =
            run(io, pool.query("SELECT current_setting('statement_timeout'), current_setting('DateStyle')",
                               Params(), soon()));
        ASSERT_TRUE(rows) << rows.error().message();
        EXPECT_EQ(rows->get(0, 0), c.timeout);
        // The second case asks for DateStyle=German through PGOPTIONS. Its time-out is taken over,
        // but the date format is not, since the timestamp parser relies on ISO.
        EXPECT_EQ(rows->get(0, 1), "ISO, MDY");
    }
}

TEST_F(PgPool, PasswordWithBlankQuoteAndBackslashReachesTheServer) {
    const std::string role = "pgit_odd_role";
    // Blank, quote and backslash are the characters with a meaning in a connection string, and the
    // value ends in a backslash and a quote, where a missing escape would swallow the closing
    // quote. sql_literal() quotes the value for SQL and conn_value() for libpq; the two forms are
    // not interchangeable.
    const std::string password = "a b'c\\d \\'";
    t::sql_exec("DROP ROLE IF EXISTS " + role);
    t::sql_exec("CREATE ROLE " + role + " LOGIN PASSWORD " + t::sql_literal(password));

    Pool good(io.get_executor(),
              conninfo(app(), "user=" + conn_value(role) + " password=" + conn_value(password)), 1);
    auto rows = run(io, good.query("SELECT current_user", Params(), soon()));
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(rows->get(0, 0), role);

    Pool bad(io.get_executor(), conninfo(app(), "user=" + conn_value(role) + " password='a b'"), 1);
    auto refused = run(io, bad.ping(soon()));
    ASSERT_FALSE(refused);
    // The server did answer, but a failure to log in still counts as `connection_lost`, because no
    // usable connection came out of the attempt.
    EXPECT_TRUE(refused.error().connection_lost);
    EXPECT_NE(refused.error().message().find("password authentication failed for user"), std::string::npos)
        << refused.error().message();
    EXPECT_EQ(refused.error().message().find(password), std::string::npos);
    EXPECT_EQ(bad.stats().open, 0u);
}

TEST_F(PgPool, UnsupportedSslmodeFailsEveryAttemptWithoutTouchingTheNetwork) {
    // Port 0 lets the system choose a free port. The kernel completes handshakes for a listening
    // socket even when nobody calls accept, so any attempt to connect would be waiting in the
    // backlog when the test looks at the end.
    asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
    listener.non_blocking(true);
    const auto port = std::to_string(listener.local_endpoint().port());
    for (const char* mode : {"prefer", "allow"}) {
        Pool pool(io.get_executor(), conninfo(app(), "port=" + port + " sslmode=" + mode), 1);
        // The second attempt shows that the failure is repeated for each caller and that the first
        // did not keep the pool's single slot.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto st = run(io, pool.ping(soon()));
            ASSERT_FALSE(st);
            const auto msg = st.error().message();
            EXPECT_NE(msg.find(std::string("\"") + mode + "\""), std::string::npos) << msg;
            // The message quotes the refused mode and also names a mode that is supported, so
            // whoever reads it knows what to write instead.
            EXPECT_NE(msg.find("\"verify-full\""), std::string::npos) << msg;
            EXPECT_EQ(pool.stats().open, 0u);
        }
    }
    boost::system::error_code ec;
    asio::ip::tcp::socket peer(io);
    // The listener is non-blocking: accept() returns at once with would_block when the backlog is
    // empty. Success here would mean that the pool had opened a socket before it looked at the
    // mode.
    listener.accept(peer, ec);
    EXPECT_EQ(ec, asio::error::would_block) << "a connection reached the listener";
}

TEST_F(PgPool, ConnectFailuresAreReportedAndFreeTheirSlot) {
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});  // accepts, never answers
    struct Case {
        const char* name;
        std::string conninfo;
        Clock::duration wait;
        const char* error;
        bool lost;
    };
    // The refused port comes from free_port(), where nothing listens. The silent server completes
    // the TCP handshake but sends no reply, so only the caller's 300 ms end that wait. The
    // malformed string is the one case with `lost` false; the unknown keyword is reported as a
    // failed connection.
    const Case cases[] = {
        {"refused", conninfo(app(), "port=" + std::to_string(t::free_port())), 10s, "Connection refused",
         true},
        {"silent server", conninfo(app(), "port=" + std::to_string(silent.local_endpoint().port())), 300ms,
         "timeout expired", true},
        {"malformed string", "host", 10s, "missing \"=\" after \"host\"", false},
        {"unknown keyword", conninfo(app(), "colour=blue"), 10s, "invalid connection option \"colour\"",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pool pool(io.get_executor(), c.conninfo, 1);
        // The pool has room for one connection. Had the first failure kept its slot, the second
        // acquire would wait for it and fail with the pool's own time-out text instead of the
        // expected error, so the repetition is what proves the slot is free.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto lease = run(io, pool.acquire(Clock::now() + c.wait));
            ASSERT_FALSE(lease);
            EXPECT_NE(lease.error().message().find(c.error), std::string::npos) << lease.error().message();
            EXPECT_EQ(lease.error().connection_lost, c.lost);
            EXPECT_EQ(pool.stats().open, 0u);
        }
    }
}

// ---- several servers -------------------------------------------------------------------------

TEST_F(PgPool, TriesSeveralServersInTurnEachWithItsOwnConnectTimeout) {
    const auto& s = t::services();
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});  // accepts, never answers
    const std::string port = std::to_string(s.pg_port);
    const std::string refused = std::to_string(t::free_port());
    const std::string hung = std::to_string(silent.local_endpoint().port());
    auto servers = [&](const std::string& hosts, const std::string& ports) {
        return conninfo(app(),
                        "host=" + conn_value(hosts) + " port=" + conn_value(ports) + " connect_timeout=2");
    };
    struct Case {
        const char* name;
        std::string hosts, ports;
        const char* via_socket;  // which of the servers was reached
    };
    // Two addresses of the same cluster play two servers, one over TCP and one over the Unix
    // socket, so `via_socket` tells which was reached. In the third case both are TCP, and success
    // itself shows that the refused first server was passed over.
    const Case cases[] = {
        {"first of two", "127.0.0.1," + s.pg_socket_dir, port + "," + port, "f"},
        {"in the order given", s.pg_socket_dir + ",127.0.0.1", port + "," + port, "t"},
        {"first refuses", "127.0.0.1,localhost", refused + "," + port, "f"},
        // The silent server takes its own timeout (2 s, libpq's least), not the whole wait.
        {"first never answers", "127.0.0.1," + s.pg_socket_dir, hung + "," + port, "t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pool pool(io.get_executor(), servers(c.hosts, c.ports), 1);
        // The 8 s leave room for the silent server's 2 s and for the next server after it. If the
        // silent one used up the whole wait, the last case would fail here.
        auto rows = run(io, pool.query("SELECT inet_server_addr() IS NULL", Params(), Clock::now() + 8s));
        ASSERT_TRUE(rows) << rows.error().message();
        EXPECT_EQ(rows->get(0, 0), c.via_socket);
    }

    // None answers: every server's failure is reported, and the slot is free again.
    Pool none(io.get_executor(), servers("127.0.0.1,localhost", refused + "," + hung), 1);
    // One server refuses at once and the other accepts and stays silent. The error must carry both
    // outcomes with their ports, since a report of the last failure alone would hide why the first
    // server was not used.
    auto lease = run(io, none.acquire(Clock::now() + 8s));
    ASSERT_FALSE(lease);
    const std::string msg = lease.error().message();
    EXPECT_NE(msg.find("port " + refused + " failed: Connection refused"), std::string::npos) << msg;
    EXPECT_NE(msg.find("connection to server \"localhost\", port " + hung + " failed: timeout expired"),
              std::string::npos)
        << msg;
    EXPECT_TRUE(lease.error().connection_lost);
    EXPECT_EQ(none.stats().open, 0u);
}

// A session in which every transaction is read-only stands for a server that takes no writes (a
// standby, a primary turned read-only).
TEST_F(PgPool, ReadOnlyServersAreSkippedAndAConnectionThatMeetsOneIsDropped) {
    const auto& s = t::services();
    const std::string role = "pgit_read_only";
    // The role is dropped at the start as well as at the end: a failed ASSERT returns before the
    // last line, and CREATE ROLE would then fail on the next run.
    t::sql_exec("DROP ROLE IF EXISTS " + role);
    t::sql_exec("CREATE ROLE " + role + " LOGIN PASSWORD 'read-only-secret'");
    t::sql_exec("ALTER ROLE " + role + " SET default_transaction_read_only = on");
    const std::string port = std::to_string(s.pg_port);
    const std::string as_role = "user=" + conn_value(role) + " password='read-only-secret'";
    // The same server is listed twice, by TCP and by socket, because what matters is that the
    // string names several hosts. A list makes the pool insist on a server that takes writes,
    // while a single host is accepted as it is.
    const std::string two =
        " host=" + conn_value("127.0.0.1," + s.pg_socket_dir) + " port=" + conn_value(port + "," + port);

    // Several servers, none of which takes writes: no connection at all.
    {
        Pool pool(io.get_executor(), conninfo(app(), as_role + two), 1);
        auto lease = run(io, pool.acquire(soon()));
        ASSERT_FALSE(lease);
        EXPECT_NE(lease.error().message().find("session is read-only"), std::string::npos)
            << lease.error().message();
        EXPECT_EQ(pool.stats().open, 0u);
    }

    // Told to take any server, or given a single one: connected, and the first write refused as
    // read-only drops the connection, where other server errors keep it.
    for (bool several : {true, false}) {
        SCOPED_TRACE(several ? "several servers, PGTARGETSESSIONATTRS=any" : "one server");
        // The variable stays set through the first query and is gone before the later reconnect.
        // The reconnect must still accept a read-only server, so the choice has to be remembered
        // by the pool and not read from the environment for each connection.
        if (several) ::setenv("PGTARGETSESSIONATTRS", "any", 1);
        Pool pool(io.get_executor(), conninfo(app(), as_role + (several ? two : "")), 1);
        auto read = run(io, pool.query("SELECT 1", Params(), soon()));
        ::unsetenv("PGTARGETSESSIONATTRS");
        ASSERT_TRUE(read) << read.error().message();
        // Creating even a temporary table is refused in a read-only transaction, so this works as
        // a write that leaves nothing behind. The read before it succeeds, which shows that the
        // connection was usable up to this point.
        auto write = run(io, pool.query("CREATE TEMP TABLE pgit_probe (x int)", Params(), soon()));
        ASSERT_FALSE(write);
        EXPECT_EQ(write.error().sqlstate, "25006") << write.error().message();
        // Dropping the connection frees the slot at once. After a failover the next caller thus
        // connects anew and can reach the server that takes writes, instead of meeting the same
        // read-only session again.
        EXPECT_EQ(pool.stats().open, 0u);
        EXPECT_TRUE(wait_backends(app(), 0));
        auto again = run(io, pool.query("SELECT 2", Params(), soon()));
        ASSERT_TRUE(again) << again.error().message();
    }
    t::sql_exec("DROP ROLE " + role);
}

// ---- statements ------------------------------------------------------------------------------

TEST_F(PgPool, SendsTextBinaryAndNullParametersAndReadsColumnsByName) {
    Pool pool(io.get_executor(), conninfo(app()), 1);
    // All 256 byte values, with zero first: a parameter treated as a C string would arrive empty,
    // and one sent as text would be altered or refused.
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    const std::string name = "O'Brien \"ünï\" \\ $1";

    auto ins =
        run(io, pool.query("INSERT INTO pg_itest_items (name, data, score, n) VALUES ($1, $2, $3, $4) "
                           "RETURNING id",
                           Params().text(name).binary(bytes).real(static_cast<double>(0.7f)).null(), soon()));
    ASSERT_TRUE(ins) << ins.error().message();
    EXPECT_EQ(ins->affected(), 1);
    // The command tag of an INSERT is the word, an object id that is 0 here, and the row count;
    // affected() takes its 1 from the same answer.
    EXPECT_EQ(ins->command(), "INSERT 0 1");
    const std::string id(ins->get(0, 0));

    auto rows = run(io, pool.query("SELECT n, name, data, score, id FROM pg_itest_items WHERE id = $1",
                                   Params().integer(std::stoll(id)), soon()));
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 1);
    ASSERT_EQ(rows->columns(), 5);
    EXPECT_EQ(rows->column_name(1), "name");
    // An absent name gives -1 instead of an error, and names are compared with case, so "NAME"
    // does not find "name". A caller that passes -1 on to get() or is_null() is using an
    // out-of-range column.
    EXPECT_EQ(rows->column("missing"), -1);
    EXPECT_EQ(rows->column("NAME"), -1);
    const int n = rows->column("n"), nm = rows->column("name"), data = rows->column("data"),
              score = rows->column("score");
    EXPECT_TRUE(rows->is_null(0, n));
    EXPECT_FALSE(rows->is_null(0, nm));
    EXPECT_EQ(rows->get(0, nm), name);
    // The parameter was the float 0.7f widened to double, which is about 0.69999998807907104. The
    // text has to show that value in full; a shorter form such as 0.7 would read back as a
    // different double.
    EXPECT_EQ(rows->get(0, score), "0.699999988079071");
    auto decoded = decode_bytea(rows->get(0, data));
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, bytes);

    // An empty text is a value, not NULL.
    auto empty = run(io, pool.query("SELECT $1::text IS NULL, length($1::text)", Params().text(""), soon()));
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_EQ(empty->get(0, 0), "f");
    EXPECT_EQ(empty->get(0, 1), "0");
}

TEST_F(PgPool, ColumnsOfManyRowsAreFoundByNameInAnyOrderAndFromAnyBuffer) {
    Pool pool(io.get_executor(), conninfo(app()), 1);
    auto rows = run(io, pool.query("SELECT g AS a, g * 10 AS b, g * 100 AS c FROM generate_series(1, 4) g",
                                   Params(), soon()));
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 4);
    // The same literals row after row, in a different order on odd rows, and one absent name.
    for (int r = 0; r < rows->size(); ++r) {
        // With g = 2 the row is 2, 20, 200. Changing the order of the lookups between rows catches
        // a lookup that remembers a column by its position in the sequence of calls instead of by
        // its name.
        const int g = r + 1;
        if (r % 2 == 0) {
            EXPECT_EQ(rows->get(r, rows->column("a")), std::to_string(g));
            EXPECT_EQ(rows->get(r, rows->column("b")), std::to_string(g * 10));
            EXPECT_EQ(rows->get(r, rows->column("c")), std::to_string(g * 100));
        } else {
            EXPECT_EQ(rows->get(r, rows->column("c")), std::to_string(g * 100));
            EXPECT_EQ(rows->get(r, rows->column("a")), std::to_string(g));
            EXPECT_EQ(rows->column("zz"), -1);
            EXPECT_EQ(rows->get(r, rows->column("b")), std::to_string(g * 10));
        }
    }
    // One buffer holding a different name each time must not be answered from what it held before.
    char name[2] = "a";
    EXPECT_EQ(rows->column(static_cast<const char*>(name)), 0);
    name[0] = 'c';
    EXPECT_EQ(rows->column(static_cast<const char*>(name)), 2);
    name[0] = 'q';
    EXPECT_EQ(rows->column(static_cast<const char*>(name)), -1);
    // Out-of-range reads are empty and NULL rather than undefined.
    EXPECT_TRUE(rows->is_null(4, 0));
    // The result has rows 0 to 3 and columns 0 to 2, so row 4 and column 3 are the first ones
    // outside. Row -1 covers the other end.
    EXPECT_TRUE(rows->is_null(0, 3));
    EXPECT_EQ(rows->get(-1, 0), "");
}

TEST_F(PgPool, ServerErrorsCarryTheirTextAndStateAndKeepTheConnection) {
    Pool pool(io.get_executor(), conninfo(app()), 1);
    auto pid = run(io, pool.query("SELECT pg_backend_pid()", Params(), soon()));
    ASSERT_TRUE(pid) << pid.error().message();

    struct Case {
        const char* sql;
        Params params;
        const char* message;
        const char* sqlstate;
    };
    // The messages are compared in full, so they hold the server's primary text without a severity
    // in front. The last case has no parameters and may therefore hold two statements in one
    // string: the first succeeds, but the error of the second is the outcome of the whole call.
    const Case cases[] = {
        {"SELECT * FROM pg_itest_nope", Params(), "relation \"pg_itest_nope\" does not exist", "42P01"},
        {"SELECT $1::int", Params().text("abc"), "invalid input syntax for type integer: \"abc\"", "22P02"},
        {"SELEKT 1", Params(), "syntax error at or near \"SELEKT\"", "42601"},
        {"SELECT 1; SELECT 1/0", Params(), "division by zero", "22012"},
    };
    for (const auto& c : cases) {
        auto r = run(io, pool.query(c.sql, c.params, soon()));
        ASSERT_FALSE(r) << c.sql;
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(r.error().sqlstate, c.sqlstate);
        EXPECT_FALSE(r.error().connection_lost);
    }

    // The length 3 keeps the zero byte inside the string. A text parameter travels as a C string
    // and would be cut to "a" silently, so the call fails and names the parameter; the backend id
    // compared below shows that the connection was not harmed.
    auto nul = run(io, pool.query("SELECT $1::text", Params().text(std::string("a\0b", 3)), soon()));
    ASSERT_FALSE(nul);
    EXPECT_NE(nul.error().message().find("$1 contains a NUL byte"), std::string::npos)
        << nul.error().message();

    auto again = run(io, pool.query("SELECT pg_backend_pid()", Params(), soon()));
    ASSERT_TRUE(again) << again.error().message();
    // The same backend answers before and after five failed calls. Had any of them cost the
    // connection, a pool of one would have opened another with a different process id.
    EXPECT_EQ(again->get(0, 0), pid->get(0, 0));
    EXPECT_EQ(pool.stats().open, 1u);
}

TEST_F(PgPool, RoundTripsAMegabyteByteaArrayAndBinaryParameter) {
    Pool pool(io.get_executor(), conninfo(app()), 1);
    auto lease = run(io, pool.acquire(soon()));
    ASSERT_TRUE(lease) << lease.error().message();
    // A small send buffer makes sending a megabyte take many partial writes, each waiting for the
    // socket (a small receive buffer would only slow loopback TCP down to its retransmission timer).
    const int fd = PQsocket(lease->get()->native());
    const int small = 4096;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

    // One mebibyte, an empty element and 100 bytes: the empty one in the middle must come back as
    // an empty value in its place, which the cardinality of 3 and the comparison below both check.
    const std::vector<std::string> entry = {random_bytes(1 << 20, 1), "", random_bytes(100, 2)};
    const std::string blob = random_bytes(1 << 20, 3);

    // lease->query() takes no deadline of its own: the one given to acquire() covers everything
    // done with the lease, here both large transfers within the same 10 s.
    auto ins = run(io, lease->query("INSERT INTO pg_itest_items (entry, data) VALUES ($1, $2) RETURNING id",
                                    Params().text(encode_bytea_array(entry)).binary(blob)));
    ASSERT_TRUE(ins) << ins.error().message();

    auto rows =
        run(io, lease->query("SELECT entry, cardinality(entry), data, length(data) FROM pg_itest_items "
                             "WHERE id = $1",
                             Params().text(std::string(ins->get(0, 0)))));
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(rows->get(0, 1), "3");
    EXPECT_EQ(rows->get(0, 3), std::to_string(blob.size()));
    auto back = decode_bytea_array(rows->get(0, 0));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, entry);
    auto data = decode_bytea(rows->get(0, 2));
    ASSERT_TRUE(data) << data.error().message();
    EXPECT_EQ(*data, blob);
    EXPECT_TRUE(lease->get()->reusable());
    *lease = Lease();

    // The server has no length for an array without elements, so array_length is NULL, while the
    // array itself is a value and prints as {}.
    auto empty = run(io, pool.query("SELECT $1::bytea[], array_length($1::bytea[], 1) IS NULL",
                                    Params().text(encode_bytea_array({})), soon()));
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_EQ(empty->get(0, 0), "{}");
    EXPECT_EQ(empty->get(0, 1), "t");
}

// ---- transactions ----------------------------------------------------------------------------

asio::awaitable<util::Result<std::int64_t>> insert_named(Lease& lease, std::string name) {
    // The lease is taken by reference and must outlive the coroutine, whereas the name is taken by
    // value because the coroutine keeps it across suspensions. A failed statement is passed on
    // with its SQLSTATE, which the callers compare.
    auto r = co_await lease.query("INSERT INTO pg_itest_items (name) VALUES ($1) RETURNING id",
                                  Params().text(name));
    if (!r) co_return std::unexpected(std::move(r).error());
    co_return std::stoll(std::string(r->get(0, 0)));
}

// Runs on a connection outside the pool and therefore sees committed rows alone. This makes it the
// test of whether a transaction really ended in COMMIT.
std::string count_named(const std::string& name) {
    return t::sql_exec("SELECT count(*) FROM pg_itest_items WHERE name = " + t::sql_literal(name));
}

// Picks one application's statements out of the server's log, in the order logged. Statements sent
// by sql_exec() or by other pools are left out as long as they carry a different application name.
std::vector<std::string> logged_by(t::StatementLog& log, const std::string& app) {
    std::vector<std::string> out;
    for (const auto& e : log.entries()) {
        if (e.application == app) out.push_back(e.text);
    }
    return out;
}

TEST_F(PgPool, TransactionCommitsWhatTheBodyDid) {
    Pool pool(io.get_executor(), conninfo(app()), 1);
    t::StatementLog log;
    auto id = run(
        io, transaction<std::int64_t>(pool, soon(), [](Lease& l) { return insert_named(l, "committed"); }));
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_GT(*id, 0);
    EXPECT_EQ(count_named("committed"), "1");  // seen from another connection

    auto none = run(io, transaction<void>(pool, soon(), [](Lease& l) -> asio::awaitable<util::Status> {
                        auto r = co_await l.query("UPDATE pg_itest_items SET n = $1 WHERE name = $2",
                                                  Params().integer(7).text("committed"));
                        if (!r) co_return std::unexpected(std::move(r).error());
                        co_return util::Status{};
                    }));
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_EQ(t::sql_exec("SELECT n FROM pg_itest_items WHERE name = 'committed'"), "7");

    log.wait_for("UPDATE pg_itest_items SET n = $1 WHERE name = $2");
    log.wait_for("COMMIT");
    // The list is complete and in order: one BEGIN and one COMMIT around each body, and no extra
    // statement from the pool when it hands the connection out or takes it back.
    const std::vector<std::string> want = {
        "BEGIN READ WRITE", "INSERT INTO pg_itest_items (name) VALUES ($1) RETURNING id", "COMMIT",
        "BEGIN READ WRITE", "UPDATE pg_itest_items SET n = $1 WHERE name = $2",           "COMMIT"};
    EXPECT_EQ(logged_by(log, app()), want);
    EXPECT_EQ(pool.stats().idle, 1u);
}

TEST_F(PgPool, TransactionRollsBackWhenTheBodyFails) {
    Pool pool(io.get_executor(), conninfo(app()), 1);
    t::StatementLog log;

    // The body's own failure.
    auto r1 = run(io, transaction<std::int64_t>(pool, soon(),
                                                [](Lease& l) -> asio::awaitable<util::Result<std::int64_t>> {
                                                    auto id = co_await insert_named(l, "rolled back");
                                                    if (!id) co_return id;
                                                    // The insert before it succeeded, so the server has
                                                    // no reason to undo anything. The body's failure
                                                    // alone must lead to the ROLLBACK, and its message
                                                    // must reach the caller unchanged.
                                                    co_return util::fail("entry refused");
                                                }));
    ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error().message(), "entry refused");

    // A statement failure the body passes on.
    auto r2 = run(
        io,
        transaction<std::int64_t>(pool, soon(), [](Lease& l) -> asio::awaitable<util::Result<std::int64_t>> {
            auto id = co_await insert_named(l, "rolled back");
            if (!id) co_return id;
            // Inserts the id just returned a second time, which the primary key refuses with
            // 23505. The body passes the error on, and the caller must see that SQLSTATE and not
            // one from the rollback that follows.
            auto bad = co_await l.query("INSERT INTO pg_itest_items (id) VALUES ($1)", Params().integer(*id));
            if (!bad) co_return std::unexpected(std::move(bad).error());
            co_return *id;
        }));
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().sqlstate, "23505");

    // A statement failure the body swallows: the server turns COMMIT into ROLLBACK, and so must we.
    auto r3 = run(io, transaction<void>(pool, soon(), [](Lease& l) -> asio::awaitable<util::Status> {
                      (void)co_await insert_named(l, "rolled back");
                      (void)co_await l.query("SELECT 1/0", Params());
                      // The body claims success although its transaction has already failed on the
                      // server. COMMIT is sent and answered with ROLLBACK, so the result has to be
                      // taken from the server's answer; otherwise the caller would believe the row
                      // was stored.
                      co_return util::Status{};
                  }));
    ASSERT_FALSE(r3);
    EXPECT_NE(r3.error().message().find("rolled back"), std::string::npos) << r3.error().message();

    EXPECT_EQ(count_named("rolled back"), "0");
    EXPECT_EQ(pool.stats().idle, 1u);  // the connection came back idle and is reused

    log.wait_for("SELECT 1/0");
    auto sent = logged_by(log, app());
    // Two bodies report failure and each gets a ROLLBACK. The third reports success, so it gets
    // the COMMIT that the server turns down, and no further ROLLBACK is needed after it.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "ROLLBACK"), 2) << ::testing::PrintToString(sent);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "COMMIT"), 1) << ::testing::PrintToString(sent);
}

// ---- pool ------------------------------------------------------------------------------------

TEST_F(PgPool, NeverOpensMoreThanItsLimitAndServesEveryone) {
    Pool pool(io.get_executor(), conninfo(app()), 2);
    std::set<std::string> pids;
    std::size_t most_open = 0;
    int done = 0;
    // Ten workers compete for two connections. The 20 ms sleep makes them overlap, and the number
    // of open connections is sampled just after each grant. The shared counters need no lock
    // because a single thread runs `io`.
    auto worker = [&]() -> asio::awaitable<void> {
        auto lease = co_await pool.acquire(soon());
        if (!lease) co_return;
        most_open = std::max(most_open, pool.stats().open);
        auto r = co_await lease->query("SELECT pg_backend_pid(), pg_sleep(0.02)", Params());
        if (!r) co_return;
        pids.insert(std::string(r->get(0, 0)));
        ++done;
    };
    std::vector<std::future<void>> futs;
    for (int i = 0; i < 10; ++i) futs.push_back(asio::co_spawn(io, worker(), asio::use_future));
    io.run_for(30s);
    for (auto& f : futs) {
        // Checked before get(), which would block for ever on a worker that was still waiting,
        // since nobody runs `io` any more.
        ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
        f.get();
    }
    EXPECT_EQ(done, 10);
    EXPECT_LE(most_open, 2u);
    EXPECT_LE(pids.size(), 2u);
    EXPECT_EQ(pool.stats().open, 2u);
    EXPECT_EQ(pool.stats().idle, 2u);
    EXPECT_EQ(pool.stats().waiting, 0u);
    EXPECT_EQ(backends(app()), 2);
}

TEST_F(PgPool, WaitersAreServedInArrivalOrder) {
    Pool pool(io.get_executor(), conninfo(app()), 1);
    auto held = run(io, pool.acquire(soon()));
    ASSERT_TRUE(held);

    std::vector<int> order;
    // The lease is a local, so it goes back as soon as the number is recorded, and its return
    // serves the next waiter. With a single connection the order of the numbers is exactly the
    // order of the grants.
    auto waiter = [&](int i) -> asio::awaitable<void> {
        auto lease = co_await pool.acquire(soon());
        if (lease) order.push_back(i);
    };
    for (int i = 0; i < 3; ++i) asio::co_spawn(io, waiter(i), asio::detached);
    io.restart();
    // poll() runs what is ready and does not wait, which takes each waiter as far as the queue
    // while the connection is still held.
    io.poll();
    EXPECT_EQ(pool.stats().waiting, 3u);

    *held = Lease();  // back to the pool: straight to the first waiter
    io.restart();
    io.run_for(10s);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(pool.stats().idle, 1u);
}

TEST_F(PgPool, AWaiterLeavesTheQueueAtItsDeadlineOrWhenCancelled) {
    Pool pool(io.get_executor(), conninfo(app()), 1);
    auto held = run(io, pool.acquire(soon()));
    ASSERT_TRUE(held);

    // The connection is held for the whole wait, so the 50 ms deadline is what ends it. The
    // message is the pool's own and differs from that of a connection attempt that timed out.
    auto late = run(io, pool.acquire(Clock::now() + 50ms));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "timed out waiting for a database connection");
    EXPECT_EQ(pool.stats().waiting, 0u);

    // The closure is a temporary that lives until the end of this full expression. run() finishes
    // the coroutine within it, so the captured references stay valid; storing the awaitable and
    // running it on a later line would leave them dangling.
    auto cancelled = run(io, [&]() -> asio::awaitable<bool> {
        asio::steady_timer timer(io, 50ms);
        // The operator finishes with the first of the two and cancels the other. Index 1 is the
        // timer, so the acquire was cancelled while it waited in the queue, well before its own
        // deadline.
        auto which = co_await (pool.acquire(soon()) || timer.async_wait(asio::use_awaitable));
        co_return which.index() == 1;
    }());
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(pool.stats().waiting, 0u);

    // Nobody stale takes the connection when it comes back.
    *held = Lease();
    io.restart();
    // If an entry of the two callers that left were still queued, the returned connection would be
    // handed to it and lost. One idle and one open connection show that it went back to the pool.
    io.poll();
    EXPECT_EQ(pool.stats().idle, 1u);
    EXPECT_EQ(pool.stats().open, 1u);
    auto next = run(io, pool.query("SELECT 1", Params(), soon()));
    EXPECT_TRUE(next) << next.error().message();
}

TEST_F(PgPool, GaugesFollowLeasesWaitersAndFailures) {
    Pool pool(io.get_executor(), conninfo(app()), 1);
    auto held = run(io, pool.acquire(soon()));
    ASSERT_TRUE(held);
    EXPECT_EQ(pool.gauges().in_use, 1);
    // Moving the handle must carry the obligation to return the connection along with it. A count
    // on both sides would give 2 here, or return the connection twice later.
    Lease moved = std::move(*held);  // still one lease
    EXPECT_EQ(pool.gauges().in_use, 1);

    int served = 0;
    auto waiter = [&]() -> asio::awaitable<void> {
        auto lease = co_await pool.acquire(soon());
        if (lease) ++served;
    };
    for (int i = 0; i < 2; ++i) asio::co_spawn(io, waiter(), asio::detached);
    io.restart();
    io.poll();
    EXPECT_EQ(pool.gauges().waiting, 2);
    EXPECT_EQ(pool.gauges().in_use, 1);

    // Assigning an empty lease gives the held one back. The connection passes from waiter to
    // waiter without becoming idle in between, and `in_use` falls to 0 after the last.
    moved = Lease();  // to the first waiter, then to the second
    io.restart();
    io.run_for(10s);
    EXPECT_EQ(served, 2);
    EXPECT_EQ(pool.gauges().waiting, 0);
    EXPECT_EQ(pool.gauges().in_use, 0);
    EXPECT_EQ(pool.gauges().errors, 0u);

    // A statement the server refuses, then a wait that passes its deadline.
    auto refused = run(io, pool.query("SELECT 1/0", Params(), soon()));
    EXPECT_FALSE(refused);
    // The statement was refused by the server but the connection is sound. The gauge counts failed
    // work, not lost connections, so it goes up even though nothing had to be reopened.
    EXPECT_EQ(pool.gauges().errors, 1u);
    auto again = run(io, pool.acquire(soon()));
    ASSERT_TRUE(again);
    EXPECT_FALSE(run(io, pool.acquire(Clock::now() + 50ms)));
    EXPECT_EQ(pool.gauges().errors, 2u);
    EXPECT_EQ(pool.gauges().waiting, 0);
    *again = Lease();
    EXPECT_EQ(pool.gauges().in_use, 0);

    // A connection that cannot be opened.
    Pool unreachable(io.get_executor(), conninfo(app(), "port=" + std::to_string(t::free_port())), 1);
    EXPECT_FALSE(run(io, unreachable.query("SELECT 1", Params(), soon())));
    // A failed attempt to connect counts as one error, not as one for the connection and another
    // for the statement. No lease was granted, so `in_use` must stay at 0.
    EXPECT_EQ(unreachable.gauges().errors, 1u);
    EXPECT_EQ(unreachable.gauges().in_use, 0);
}

TEST_F(PgPool, AnAbandonedStatementDiscardsItsConnectionAndIsCancelled) {
    const std::string name = app();
    Pool pool(io.get_executor(), conninfo(name), 1);
    auto abandoned = run(io, [&]() -> asio::awaitable<bool> {
        auto lease = co_await pool.acquire(soon());
        if (!lease) co_return false;
        asio::steady_timer timer(io, 100ms);
        auto which =
            co_await (lease->query("SELECT pg_sleep(30)", Params()) || timer.async_wait(asio::use_awaitable));
        // With the answer still outstanding, the connection cannot carry another statement, and
        // reusable() turns false. The lease ends with this coroutine, which is when the pool
        // discards the connection and frees the slot.
        co_return which.index() == 1 && !lease->get()->reusable();
    }());
    EXPECT_TRUE(abandoned);
    EXPECT_EQ(pool.stats().open, 0u);
    EXPECT_EQ(pool.stats().idle, 0u);
    // Closing the connection alone would leave the server sleeping for nobody.
    EXPECT_TRUE(wait_backends(name, 0)) << "the abandoned statement still runs";

    auto next = run(io, pool.query("SELECT 'fresh'", Params(), soon()));
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->get(0, 0), "fresh");
}

// ---- shares, deadlines, large results ------------------------------------------------------

asio::awaitable<void> pause_for(asio::io_context& io, Clock::duration d) {
    // Meant to be used through run(): the context keeps working during the pause, so the pool's
    // timers and sockets are served. Sleeping on the thread would let time pass without the pool
    // noticing.
    asio::steady_timer t(io, d);
    co_await t.async_wait(asio::use_awaitable);
}

TEST_F(PgPool, AFreedConnectionGoesToTheWaitingRealmThatHoldsFewest) {
    Pool pool(io.get_executor(), conninfo(app()), 2);
    auto a1 = run(io, pool.acquire(Claim(soon(), "realm-a")));
    auto a2 = run(io, pool.acquire(Claim(soon(), "realm-a")));
    ASSERT_TRUE(a1 && a2);

    std::vector<std::string> order;
    std::map<std::string, Lease> served;
    // The strings are taken by value so that they stay alive while the coroutine waits. The lease
    // is put into `served` and not dropped at the end, because a returned connection would go
    // straight to the next waiter and blur which release caused which grant.
    auto waiter = [&](std::string realm, std::string name) -> asio::awaitable<void> {
        auto lease = co_await pool.acquire(Claim(soon(), realm));
        if (!lease) co_return;
        order.push_back(name);
        served[name] = std::move(*lease);
    };
    // The busy realm's callers queue first.
    for (auto [realm, name] : {std::pair{"realm-a", "a3"}, {"realm-a", "a4"}, {"realm-b", "b1"}})
        asio::co_spawn(io, waiter(realm, name), asio::detached);
    io.restart();
    io.poll();
    ASSERT_EQ(pool.stats().waiting, 3u);

    *a1 = Lease();  // realm-a still holds one, realm-b none: realm-b's caller is next
    io.restart();
    // poll() is enough here, as handing over an open connection needs no answer from the server.
    // It also keeps the check to what this one release set off.
    io.poll();
    EXPECT_EQ(order, (std::vector<std::string>{"b1"}));

    *a2 = Lease();  // realm-a holds none now; its callers keep their order
    io.restart();
    io.poll();
    EXPECT_EQ(order, (std::vector<std::string>{"b1", "a3"}));

    // Before this, realm-b and realm-a hold one connection each and a4 is the only one left in the
    // queue, so the first of the two releases serves it and the second leaves a connection idle.
    served["b1"] = Lease();
    served["a3"] = Lease();
    io.restart();
    io.run_for(5s);
    EXPECT_EQ(order, (std::vector<std::string>{"b1", "a3", "a4"}));
    EXPECT_EQ(pool.stats().waiting, 0u);
}

// Lasting work (lists, polls) never takes the pool's reserve, however many realms it comes from:
// the last connection stays for quick requests of any realm, which may also take the whole pool.
// A lasting caller kept out of the reserve holds up no quick caller behind it.
TEST_F(PgPool, LastingWorkLeavesTheReserveToQuickRequests) {
    Pool pool(io.get_executor(), conninfo(app()), 4);
    ASSERT_EQ(pool_reserve(4), 1u);
    warm_up(io, pool, 4);
    auto take = [&](std::string_view realm, util::Work work, Clock::duration wait) {
        return run(io, pool.acquire(Claim(Clock::now() + wait, realm, work)));
    };
    {
        std::vector<Lease> all;
        for (int i = 0; i < 4; ++i) {
            auto lease = take("busy", util::Work::quick, 1s);
            ASSERT_TRUE(lease) << i;
            all.push_back(std::move(*lease));
        }
    }
    std::vector<Lease> polls;
    for (std::string_view realm : {"r1", "r2", "r3"}) {
        auto lease = take(realm, util::Work::lasting, 1s);
        ASSERT_TRUE(lease) << realm;
        polls.push_back(std::move(*lease));
    }
    auto fourth = take("r4", util::Work::lasting, 100ms);
    ASSERT_FALSE(fourth) << "a fourth realm's poll took the reserve";
    EXPECT_EQ(fourth.error().message(), "timed out waiting for a database connection");
    auto quiet = take("quiet", util::Work::quick, 100ms);
    ASSERT_TRUE(quiet) << quiet.error().message();

    // The pool is full: a poll of a realm holding nothing queues first, a quick read after it.
    std::vector<std::string> order;
    std::vector<Lease> served;
    auto waiter = [&](std::string realm, util::Work work) -> asio::awaitable<void> {
        auto lease = co_await pool.acquire(Claim(soon(), realm, work));
        if (!lease) co_return;
        order.push_back(realm);
        served.push_back(std::move(*lease));
    };
    asio::co_spawn(io, waiter("r4", util::Work::lasting), asio::detached);
    asio::co_spawn(io, waiter("other", util::Work::quick), asio::detached);
    io.restart();
    io.poll();
    ASSERT_EQ(pool.stats().waiting, 2u);
    *quiet = Lease();  // the reserve comes free: the quick read, not the poll before it
    io.restart();
    io.poll();
    EXPECT_EQ(order, (std::vector<std::string>{"other"}));
    polls.pop_back();  // a poll ends, but the one free connection is the reserve
    io.restart();
    io.poll();
    EXPECT_EQ(order, (std::vector<std::string>{"other"}));
    served.front() = Lease();  // the quick read ends too: now the waiting poll may start
    io.restart();
    io.poll();
    EXPECT_EQ(order, (std::vector<std::string>{"other", "r4"}));
    EXPECT_EQ(pool.stats().waiting, 0u);
}

// Warm connections stay with the realms that use them: another realm starts on a fresh slot while
// there is one, and takes a warm connection of someone else only once the pool is full.
TEST_F(PgPool, AnIdleConnectionStaysWithItsRealmWhileASlotIsFree) {
    Pool pool(io.get_executor(), conninfo(app()), 3);
    // The lease ends with the coroutine, so the connection is idle again, and remembered as this
    // realm's, before the next call asks.
    auto pid_of = [&](std::string_view realm) -> asio::awaitable<std::string> {
        auto lease = co_await pool.acquire(Claim(soon(), realm));
        if (!lease) co_return "no lease";
        auto r = co_await lease->query("SELECT pg_backend_pid()", Params());
        co_return r ? std::string(r->get(0, 0)) : "error";
    };
    const std::string quiet = run(io, pid_of("quiet"));
    const std::string busy = run(io, pid_of("busy"));
    EXPECT_NE(busy, quiet) << "a fresh connection, not the quiet realm's";
    EXPECT_EQ(run(io, pid_of("quiet")), quiet);
    EXPECT_EQ(run(io, pid_of("busy")), busy);
    // The pool has room for three and two are open, so the third realm also gets a new backend.
    // That makes its connection the most recently used, which the fourth realm's result depends
    // on.
    const std::string third = run(io, pid_of("third"));
    EXPECT_NE(third, quiet);
    EXPECT_NE(third, busy);
    EXPECT_EQ(pool.stats().open, 3u);
    // Full now: a fourth realm takes the most recently used idle connection.
    EXPECT_EQ(run(io, pid_of("fourth")), third);
    EXPECT_EQ(pool.stats().open, 3u);
}

// A connection that carried a large result keeps its buffers: it serves the next caller for a
// while, then is closed, so that an idle service gives the memory back.
TEST_F(PgPool, AConnectionWithLargeBuffersIsClosedOnceItHasSatIdleAWhile) {
    const std::string name = app();
    Pool pool(io.get_executor(), conninfo(name), 2);
    // The result is two million characters in a single row, large enough to count as large for the
    // buffers. The backend's process id travels in the same row and tells whether the second call
    // got the same connection.
    auto large = [&]() -> asio::awaitable<std::string> {
        auto lease = co_await pool.acquire(Claim(soon(), "realm"));
        if (!lease) co_return "no lease";
        auto r = co_await lease->query("SELECT pg_backend_pid(), repeat('x', 2000000)", Params());
        co_return r ? std::string(r->get(0, 0)) : "error";
    };
    // run() would keep going while the pool's timer is pending and could see the connection closed
    // before the next line. run_until_done() stops with the timer still outstanding, so the
    // lingering connection can be observed.
    const std::string first = run_until_done(io, large());
    EXPECT_EQ(pool.stats().idle, 1u);
    EXPECT_EQ(run_until_done(io, large()), first) << "reused while it lingers";
    // The pause is longer than the time such a connection may linger. A connection with small
    // results goes through the same 2.5 s below and stays, so it is the size of the result and not
    // the idle time alone that closes it.
    run(io, pause_for(io, 2500ms));
    EXPECT_EQ(pool.stats().open, 0u);
    EXPECT_EQ(pool.stats().idle, 0u);
    EXPECT_TRUE(wait_backends(name, 0));
    // A connection of small results stays.
    EXPECT_TRUE(run(io, pool.query("SELECT 1", Params(), Claim(soon(), "realm"))));
    run(io, pause_for(io, 2500ms));
    EXPECT_EQ(pool.stats().idle, 1u);
}

// Counts sessions that are executing something, whereas backends() counts every session. A
// connection that stays open but has nothing to do does not count here.
std::string active_statements(const std::string& app) {
    return t::sql_exec(
        "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND application_name = " +
        t::sql_literal(app));
}

bool wait_idle_server(const std::string& app) {
    for (int i = 0; i < 300; ++i) {
        if (active_statements(app) == "0") return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST_F(PgPool, AStatementStillRunningAtItsDeadlineIsCancelledAndItsConnectionDropped) {
    const std::string name = app();
    Pool pool(io.get_executor(), conninfo(name), 1);
    struct Case {
        const char* name;
        std::function<asio::awaitable<util::Status>(Pool&, Claim)> work;
    };
    // One case reads without a transaction; the other has already written inside one when its
    // deadline passes. The write case has to leave no row behind and still report the cancelled
    // statement, not the end of the transaction.
    const Case cases[] = {
        {"read",
         [](Pool& p, Claim c) -> asio::awaitable<util::Status> {
             auto r = co_await p.query("SELECT pg_sleep(30)", Params(), c);
             if (!r) co_return util::fail(std::move(r).error());
             co_return util::Status{};
         }},
        {"write",
         [](Pool& p, Claim c) -> asio::awaitable<util::Status> {
             co_return co_await transaction<void>(p, c, [](Lease& l) -> asio::awaitable<util::Status> {
                 auto id = co_await insert_named(l, "cancelled");
                 if (!id) co_return util::fail(std::move(id).error());
                 auto r = co_await l.query("SELECT pg_sleep(30)", Params());
                 if (!r) co_return util::fail(std::move(r).error());
                 co_return util::Status{};
             });
         }},
    };
    // Both cases use the same pool of one, so the second can run only if the first freed the slot
    // after its connection was dropped.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto began = Clock::now();
        auto st = run(io, c.work(pool, Claim(began + 300ms, "realm")));
        const auto took = Clock::now() - began;
        ASSERT_FALSE(st);
        // 57014 is the server's code for a cancelled query: the statement was stopped by the
        // server and its answer was read, in contrast to a caller that merely stopped waiting.
        EXPECT_EQ(st.error().sqlstate, "57014");
        EXPECT_NE(st.error().message().find("request deadline passed"), std::string::npos)
            << st.error().message();
        EXPECT_GE(took, 300ms);
        // The 2 s leave room for the cancel request and its answer, yet stay far below the 30 s
        // the statement would have slept.
        EXPECT_LT(took, 2s);
        EXPECT_TRUE(wait_idle_server(name)) << "the statement still runs on the server";
        // A cancel request may reach its backend late; that backend serves nobody else.
        EXPECT_EQ(pool.stats().open, 0u);
        EXPECT_TRUE(wait_backends(name, 0));
    }
    EXPECT_EQ(count_named("cancelled"), "0");

    auto next = run(io, pool.query("SELECT 'fresh'", Params(), soon()));
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->get(0, 0), "fresh");
}

TEST_F(PgPool, NothingIsSentPastTheDeadlineAndTheConnectionStays) {
    Pool pool(io.get_executor(), conninfo(app()), 1);
    // The deadline belongs to the lease and runs on while the lease is unused. It is generous
    // enough to open the connection and is then allowed to pass on purpose.
    auto lease = run(io, pool.acquire(Claim(Clock::now() + 100ms, "realm")));
    ASSERT_TRUE(lease);
    t::StatementLog log;
    run(io, pause_for(io, 150ms));
    auto late = run(io, lease->query("SELECT 'too late'", Params()));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "request deadline passed before the statement was sent");
    // Nothing was written to the socket, so the connection is in step with the server and can
    // serve the next caller. Discarding it would cost a reconnect for no reason.
    EXPECT_TRUE(lease->get()->reusable());
    *lease = Lease();
    EXPECT_EQ(pool.stats().idle, 1u);
    auto next = run(io, pool.query("SELECT 'in time'", Params(), soon()));
    ASSERT_TRUE(next) << next.error().message();
    // This statement is sent later on the same connection. Once it shows up in the log, an earlier
    // one would be there too, so the absence checked below is not just a log that lags behind.
    log.wait_for("SELECT 'in time'");
    for (const auto& e : logged_by(log, app())) EXPECT_NE(e, "SELECT 'too late'");
}

// A backend that cannot act on its cancel (here: stopped) is not waited for beyond a grace period.
TEST_F(PgPool, AStatementThatIgnoresItsCancelIsGivenUp) {
    const std::string name = app();
    Pool pool(io.get_executor(), conninfo(name), 1);
    auto lease = run(io, pool.acquire(Claim(Clock::now() + 300ms, "realm")));
    ASSERT_TRUE(lease);
    // The signals need the backend's process id, and they work only because the server runs on the
    // same machine as the test.
    const pid_t backend = PQbackendPID(lease->get()->native());
    // Wakes the backend however the test ends, including by a failed ASSERT. A backend left
    // stopped would keep its session and could hold up a later shutdown of the server. The second
    // SIGCONT at the normal end does no harm.
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{backend};

    const auto began = Clock::now();
    auto r = run(io, [&]() -> asio::awaitable<util::Result<Rows>> {
        // The stop comes after 100 ms, when the sleep is already running, and before the lease's
        // deadline at 300 ms. The cancel request therefore meets a process that cannot react to
        // it.
        asio::steady_timer t(io, 100ms);
        t.async_wait([&](boost::system::error_code) { ::kill(backend, SIGSTOP); });
        co_return co_await lease->query("SELECT pg_sleep(30)", Params());
    }());
    const auto took = Clock::now() - began;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "request deadline passed and the statement did not end after a cancel request");
    // The pool waits a grace period after the cancel before it gives up, so at least 2 s pass. The
    // upper bound of 5 s shows that it does not wait for the 30 s statement.
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 5s);
    EXPECT_FALSE(lease->get()->reusable());
    *lease = Lease();
    EXPECT_EQ(pool.stats().open, 0u);
    ::kill(backend, SIGCONT);
    EXPECT_TRUE(wait_backends(name, 0));
}

TEST_F(PgPool, AConnectionThatCarriedALargeResultServesAWaiterButIsNotKeptIdle) {
    const std::string name = app();
    Pool pool(io.get_executor(), conninfo(name), 1);
    auto lease = run(io, pool.acquire(soon()));
    ASSERT_TRUE(lease);
    auto big = run(io, lease->query("SELECT pg_backend_pid(), repeat('x', 2000000)", Params()));
    ASSERT_TRUE(big) << big.error().message();
    // The size of the largest message is kept per connection and covers the whole row, so it lies
    // above the two million characters of the one column. The connection is judged by it when the
    // lease comes back.
    EXPECT_GT(lease->get()->largest_message(), 2000000u);

    std::string waiter_pid;
    auto waiter = [&]() -> asio::awaitable<void> {
        auto l = co_await pool.acquire(soon());
        if (!l) co_return;
        auto r = co_await l->query("SELECT pg_backend_pid()", Params());
        if (r) waiter_pid = r->get(0, 0);
    };
    asio::co_spawn(io, waiter(), asio::detached);
    io.restart();
    io.poll();
    ASSERT_EQ(pool.stats().waiting, 1u);
    *lease = Lease();
    io.restart();
    io.run_for(5s);
    // With someone waiting, the connection is worth more than its memory and is passed on. Its
    // size is considered again when the waiter returns it and nobody else is queued.
    EXPECT_EQ(waiter_pid, big->get(0, 0)) << "the waiter did not get the connection";
    EXPECT_EQ(pool.stats().open, 0u);
    EXPECT_TRUE(wait_backends(name, 0));

    // Ordinary results leave the connection in the pool.
    auto small = run(io, pool.query("SELECT repeat('x', 1000)", Params(), soon()));
    ASSERT_TRUE(small);
    EXPECT_EQ(pool.stats().idle, 1u);
}

TEST_F(PgPool, RecoversFromTerminatedBackends) {
    const std::string name = app();
    Pool pool(io.get_executor(), conninfo(name), 3);
    warm_up(io, pool, 3);
    ASSERT_EQ(pool.stats().idle, 3u);
    ASSERT_EQ(backends(name), 3);

    t::sql_exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = " +
                t::sql_literal(name));
    ASSERT_TRUE(wait_backends(name, 0));

    // Three connections are dead, so six requests would meet each of them if the pool handed them
    // out. A lost connection is tolerated inside the loop for the first three requests and must
    // then be reported as such; the last check is stricter and allows none.
    int failures = 0;
    for (int i = 0; i < 6; ++i) {
        auto r = run(io, pool.query("SELECT 1", Params(), soon()));
        if (!r) {
            ++failures;
            EXPECT_TRUE(r.error().connection_lost) << r.error().message();
        } else {
            EXPECT_EQ(r->get(0, 0), "1");
        }
        if (i >= 3) {
            EXPECT_TRUE(r) << "request " << i;
        }
    }
    // Each backend said why it ended before it closed; the pool heard it and handed none of
    // those connections out.
    EXPECT_EQ(failures, 0);
}

TEST_F(PgPool, ABackendDroppedDuringALeaseFailsThatStatementOnly) {
    const std::string name = app();
    Pool pool(io.get_executor(), conninfo(name), 1);
    auto lease = run(io, pool.acquire(soon()));
    ASSERT_TRUE(lease) << lease.error().message();
    auto pid = run(io, lease->query("SELECT pg_backend_pid()", Params()));
    ASSERT_TRUE(pid);

    t::sql_exec("SELECT pg_terminate_backend(" + std::string(pid->get(0, 0)) + ")");
    // Waiting here makes sure that the backend is gone before the next statement. Otherwise the
    // statement could still be answered and the outcome would depend on timing.
    ASSERT_TRUE(wait_backends(name, 0));
    auto r = run(io, lease->query("SELECT 1", Params().integer(1)));
    ASSERT_FALSE(r);
    // The error tells the holder of the lease that the connection is gone. The pool does not
    // repeat the statement elsewhere, since a statement in a lease may depend on what ran before
    // it on that connection.
    EXPECT_TRUE(r.error().connection_lost);
    *lease = Lease();
    EXPECT_EQ(pool.stats().open, 0u);

    auto fresh = run(io, pool.query("SELECT pg_backend_pid()", Params(), soon()));
    ASSERT_TRUE(fresh) << fresh.error().message();
    EXPECT_NE(fresh->get(0, 0), pid->get(0, 0));
}

TEST_F(PgPool, LivesThroughADatabaseRestart) {
    Pool pool(io.get_executor(), conninfo(app()), 2);
    ASSERT_TRUE(run(io, pool.ping(soon())));

    t::pg_stop();
    auto down = run(io, pool.query("SELECT 1", Params(), soon()));
    // The server is started again before anything is asserted: a failed ASSERT returns at once and
    // would leave the remaining tests without a database.
    t::pg_start();
    ASSERT_FALSE(down);
    EXPECT_TRUE(down.error().connection_lost) << down.error().message();

    int failures = 0;
    for (int i = 0; i < 4; ++i) {
        auto r = run(io, pool.query("SELECT 1", Params(), soon()));
        if (!r) ++failures;
        // The first request may still meet the connection that broke with the restart. From the
        // second one on, each must succeed, which also bounds the failures at one.
        if (i >= 1) {
            EXPECT_TRUE(r) << "request " << i << ": " << (r ? "" : r.error().message());
        }
    }
    EXPECT_LE(failures, 1);
}

TEST_F(PgPool, CloseEndsIdleConnectionsNowAndLeasedOnesOnReturn) {
    const std::string name = app();
    Pool pool(io.get_executor(), conninfo(name), 2);
    auto a = run(io, pool.acquire(soon()));
    auto b = run(io, pool.acquire(soon()));
    ASSERT_TRUE(a && b);
    *b = Lease();
    ASSERT_EQ(pool.stats().idle, 1u);

    pool.close();
    // The idle connection is closed right away and the leased one still counts as open. The server
    // agrees once its side of the goodbye is done.
    EXPECT_EQ(pool.stats().open, 1u);
    EXPECT_TRUE(wait_backends(name, 1));

    auto later = run(io, pool.acquire(soon()));
    ASSERT_FALSE(later);
    EXPECT_NE(later.error().message().find("closed"), std::string::npos);

    // The leased connection still works until it is returned.
    auto still = run(io, a->query("SELECT 1", Params()));
    EXPECT_TRUE(still);
    *a = Lease();
    EXPECT_EQ(pool.stats().open, 0u);
    EXPECT_TRUE(wait_backends(name, 0));
}

TEST_F(PgPool, CloseWakesWaiters) {
    Pool pool(io.get_executor(), conninfo(app()), 1);
    auto held = run(io, pool.acquire(soon()));
    ASSERT_TRUE(held);
    std::optional<util::Result<Lease>> got;
    // The waiter's own deadline is 60 s away and `io` runs for 5 s at most, so it can finish in
    // time only because close() woke it.
    auto waiter = [&]() -> asio::awaitable<void> { got = co_await pool.acquire(Clock::now() + 60s); };
    asio::co_spawn(io, waiter(), asio::detached);
    io.restart();
    io.poll();
    ASSERT_EQ(pool.stats().waiting, 1u);

    pool.close();
    io.restart();
    io.run_for(5s);
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(*got);
    EXPECT_NE(got->error().message().find("closed"), std::string::npos);
}

TEST_F(PgPool, PingOpensAConnectionAndKeepsIt) {
    Pool pool(io.get_executor(), conninfo(app()), 2);
    t::StatementLog log;
    auto st = run(io, pool.ping(soon()));
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(pool.stats().open, 1u);
    EXPECT_EQ(pool.stats().idle, 1u);
    // The ping shows up on the server as an empty statement, a lone semicolon, which is the
    // cheapest request that still needs an answer.
    log.wait_for(";");
}

// ---- sessions: one request's statements as pipelines -------------------------------------------

std::string text_of(const util::Result<Rows>& r) {
    // Turns a failure into text, so that a comparison with the expected value prints the server's
    // message instead of reading a result that is not there.
    if (!r) return "error: " + r.error().message();
    return std::string(r->get(0, 0));
}

std::int64_t backend_of(asio::io_context& io, Session& s) {
    // Runs inside the session, so it takes a connection if the session has none and names the one
    // the session's next statements use. A failure gives -1, which cannot equal a real process id.
    auto r = run(io, s.query("SELECT pg_backend_pid()", Params()));
    return r ? std::stoll(std::string(r->get(0, 0))) : -1;
}

TEST_F(PgPool, SessionSendsQueuedStatementsTogetherAndReadsThemInOrder) {
    Pool pool(io.get_executor(), conninfo(app()), 1);
    t::StatementLog log;
    Session s(pool, soon());
    std::vector<Session::Ticket> tickets;
    for (int i = 1; i <= 3; ++i) {
        // send() is called without running `io`: it queues the statement and returns a ticket. The
        // statements leave together when a result is first awaited.
        auto t = s.send("SELECT $1::int * 10", Params().integer(i));
        ASSERT_TRUE(t) << t.error().message();
        tickets.push_back(*t);
    }
    // The last one first: the two before it are read on the way and kept for their owners.
    EXPECT_EQ(text_of(run(io, s.result(tickets[2]))), "30");
    EXPECT_EQ(text_of(run(io, s.result(tickets[0]))), "10");
    EXPECT_EQ(text_of(run(io, s.result(tickets[1]))), "20");
    EXPECT_FALSE(run(io, s.result(tickets[1]))) << "a result is handed out once";
    // Three statements and three results, but one exchange with the server: the queue was flushed
    // once and reading in another order caused no further sends.
    EXPECT_EQ(s.round_trips(), 1u);

    // A statement with no parameters goes the same way; the simple protocol is still there.
    EXPECT_EQ(text_of(run(io, s.query("SELECT 'plain'", Params()))), "plain");
    EXPECT_TRUE(run(io, s.simple(";")));
    EXPECT_EQ(text_of(run(io, s.query("SELECT 'after'", Params()))), "after");
    run(io, s.finish());
    EXPECT_EQ(pool.stats().idle, 1u);
    log.wait_for("SELECT 'after'");
    const std::vector<std::string> want = {
        "SELECT $1::int * 10", "SELECT $1::int * 10", "SELECT $1::int * 10", "SELECT 'plain'", ";",
        "SELECT 'after'"};
    EXPECT_EQ(logged_by(log, app()), want);
}

// query_large reads a result beyond the spill's bound on the spill's executor: with that
// executor's only thread held up, a small result still arrives, a large one waits for it. Either
// way the rows are the server's, in binary form, and the connection serves the next statement.
TEST_F(PgPool, SessionReadsALargeResultOnItsSpillExecutorAndCarriesOn) {
    Pool pool(io.get_executor(), conninfo(app()), 1);
    asio::thread_pool spill_pool(1);
    Session s(pool, soon());
    const std::int64_t pid = backend_of(io, s);
    // Declared after the thread pool and so destroyed before it. If an ASSERT leaves early, the
    // abandoned promise still ends the wait on the pool's thread, and the pool can be joined.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    asio::post(spill_pool, [released] { released.wait(); });
    const Spill spill{asio::make_strand(spill_pool)};
    // One parameter sets the size of the first element in bytes, so the same statement serves as
    // the small and the large case. The NULL beside it shows how a missing element is read: it
    // comes back as an empty string.
    const std::string sql = "SELECT ARRAY[decode(repeat('ab', $1::int), 'hex'), NULL]::bytea[] AS entry";

    auto small = run(io, s.query_large(sql, Params().integer(1000), spill));
    ASSERT_TRUE(small) << small.error().message();
    ASSERT_TRUE(small->binary(0));
    auto items = decode_bytea_array_binary(small->get(0, 0));
    ASSERT_TRUE(items) << items.error().message();
    EXPECT_EQ(*items, (std::vector<std::string>{std::string(1000, '\xab'), ""}));

    auto fut = asio::co_spawn(io, s.query_large(sql, Params().integer(3'000'000), spill), asio::use_future);
    io.restart();
    io.run_for(500ms);
    EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout) << "read on the held-up executor";
    release.set_value();
    io.restart();
    // The result now depends on another thread, which hands work back to `io` when it is done. The
    // loop runs one handler at a time until the future is ready instead of draining the context.
    const auto until = Clock::now() + 20s;
    while (fut.wait_for(0s) != std::future_status::ready && Clock::now() < until) io.run_one_for(100ms);
    ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);
    auto big = fut.get();
    ASSERT_TRUE(big) << big.error().message();
    items = decode_bytea_array_binary(big->get(0, 0));
    ASSERT_TRUE(items) << items.error().message();
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ((*items)[0], std::string(3'000'000, '\xab'));

    // The same backend answers, so the connection was handed back from the spill executor in step
    // with the server, with nothing of the large result left to read.
    EXPECT_EQ(run_until_done(io, s.query("SELECT pg_backend_pid()", Params()))->get(0, 0),
              std::to_string(pid));
    EXPECT_EQ(text_of(run_until_done(io, s.query("SELECT 'after'", Params()))), "after");
    run_until_done(io, s.finish());
    EXPECT_EQ(pool.stats().idle, 1u);
}

// The binary form of every type the service reads reads back as its text form says.
TEST_F(PgPool, BinaryValuesReadAsTheirTextForms) {
    Pool pool(io.get_executor(), conninfo(app()), 1);
    // The rows gather edge values: negative numbers, an int8 that needs more than 32 bits, the
    // largest int8, the all-zero and the all-ones uuid, an empty and an accented text, a fraction
    // of a second, a date before our era, and arrays that are empty or hold NULL. The char(6)
    // column adds padding blanks, which both forms must keep.
    const std::string sql =
        "SELECT t, t::varchar AS v, t::char(6) AS c, u, i2, i4, i8, ts, ts AT TIME ZONE 'UTC' AS tz, b FROM "
        "(VALUES "
        "('a b', '12345678-9abc-def0-0123-456789abcdef'::uuid, (-2)::int2, 70000, (-5000000000)::int8, "
        "'2024-05-01 08:00:00.123456'::timestamp, ARRAY['\\x00ff'::bytea, NULL, '\\x']), "
        "('', '00000000-0000-0000-0000-000000000000', 32767, -1, 0, '1970-01-01 00:00:00', '{}'), "
        "('\u00e9', 'ffffffff-ffff-ffff-ffff-ffffffffffff', 0, 0, 9223372036854775807, "
        "'0044-03-15 12:00:00.5 BC', ARRAY['\\x41'::bytea])"
        ") AS x(t, u, i2, i4, i8, ts, b) WHERE $1::bool";
    // With a parameter, as the service's statements have: the extended protocol, which alone
    // can ask for binary results.
    auto text = run(io, pool.query(sql, Params().text("true"), soon()));
    auto binary = run(io, pool.query_binary(sql, Params().text("true"), soon()));
    ASSERT_TRUE(text) << text.error().message();
    ASSERT_TRUE(binary) << binary.error().message();
    ASSERT_EQ(text->size(), 3);
    ASSERT_EQ(binary->size(), 3);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < text->columns(); ++c) {
            SCOPED_TRACE(std::string(text->column_name(c)) + " of row " + std::to_string(r));
            ASSERT_TRUE(binary->binary(c));
            const std::string_view want = text->get(r, c), got = binary->get(r, c);
            const unsigned type = binary->type(c);
            if (auto t = binary_timestamp(type, got)) {
                // A value is present only for the timestamp types, so this doubles as the test of
                // the type. The two forms are compared as points in time, not as text.
                EXPECT_EQ(t, util::parse_pg_timestamp(want)) << want;
            } else if (type == 1001) {
                // Arrays may be written differently in the two forms, so both are decoded and
                // their elements compared.
                auto a = decode_bytea_array_binary(got);
                auto b = decode_bytea_array(want);
                ASSERT_TRUE(a && b);
                EXPECT_EQ(*a, *b);
            } else {
                EXPECT_EQ(binary_text(type, got), std::string(want));
            }
        }
    }
}

TEST_F(PgPool, SessionReportsTheFirstErrorAndNotRunForTheRestOfItsUnit) {
    Pool pool(io.get_executor(), conninfo(app()), 1);
    Session s(pool, soon());
    const std::int64_t pid = backend_of(io, s);
    // The three are queued with no transaction around them, yet they form one unit: the server
    // stops at the first error and skips what follows up to the end of the unit.
    auto a = s.send("SELECT 1", Params());
    auto b = s.send("SELECT 1/$1::int", Params().integer(0));
    auto c = s.send("SELECT 3", Params());
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(text_of(run(io, s.result(*a))), "1");
    auto failed = run(io, s.result(*b));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().sqlstate, "22012");
    EXPECT_EQ(failed.error().message(), "division by zero");
    // The skipped statement gets an error of its own that says it was not run. Passing on the
    // division error would suggest that this statement had caused it.
    auto skipped = run(io, s.result(*c));
    ASSERT_FALSE(skipped);
    EXPECT_NE(skipped.error().message().find("not run"), std::string::npos) << skipped.error().message();
    // The connection is clean: the same backend serves on, in this session and the next.
    EXPECT_EQ(backend_of(io, s), pid);
    run(io, s.finish());
    Session next(pool, soon());
    EXPECT_EQ(backend_of(io, next), pid);
    run(io, next.finish());
    EXPECT_EQ(pool.stats().open, 1u);
}

// A streamed statement hands its rows over one at a time, in the pipeline with the statements
// around it; its failure mid-way comes once, after the rows before it; one left unread when the
// session reads past it costs the connection, never a drain of its rows.
TEST_F(PgPool, SessionStreamsRowsOneAtATimeInItsPipeline) {
    Pool pool(io.get_executor(), conninfo(app()), 1);
    struct Case {
        std::string name;
        std::string sql;
        std::vector<std::string> rows;  // as they must come, one per batch
        std::string error;              // the failure after them, if any
    };
    const std::vector<Case> cases = {
        {"rows", "SELECT g::text FROM generate_series(1, $1::int) g", {"1", "2", "3"}, ""},
        {"no rows", "SELECT g::text FROM generate_series(1, $1::int) g WHERE false", {}, ""},
        {"a failure after two rows",
         "SELECT (6 / (3 - g))::text FROM generate_series(1, $1::int) g",
         {"3", "6"},
         "division by zero"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s(pool, soon());
        auto before = s.send("SELECT 'before'", Params());
        auto streamed = s.send_streamed(c.sql, Params().integer(3));
        ASSERT_TRUE(before && streamed);
        EXPECT_EQ(text_of(run(io, s.result(*before))), "before");
        std::vector<std::string> got;
        std::string error;
        for (;;) {
            auto batch = run(io, s.next_rows(*streamed));
            if (!batch) {
                error = batch.error().message();
                break;
            }
            if (!*batch) break;
            EXPECT_EQ((*batch)->size(), 1);
            got.emplace_back((*batch)->get(0, 0));
        }
        EXPECT_EQ(got, c.rows);
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(run(io, s.next_rows(*streamed)).value_or(std::optional<Rows>()).has_value());
        // The session goes on after the stream, on the same connection, in one round trip more.
        EXPECT_EQ(text_of(run(io, s.query("SELECT 'after'", Params()))), "after");
        EXPECT_EQ(s.round_trips(), 2u);
        run(io, s.finish());
    }
    EXPECT_EQ(pool.stats().open, 1u);

    // Left unread while a later result is awaited: the connection goes, the session says why.
    Session s(pool, soon());
    const std::int64_t pid = backend_of(io, s);
    auto streamed = s.send_streamed("SELECT g FROM generate_series(1, 100000) g", Params());
    auto later = s.send("SELECT 'later'", Params());
    ASSERT_TRUE(streamed && later);
    auto skipped = run(io, s.result(*later));
    ASSERT_FALSE(skipped);
    EXPECT_NE(skipped.error().message().find("left unread"), std::string::npos) << skipped.error().message();
    run(io, s.finish());
    Session next(pool, soon());
    EXPECT_NE(backend_of(io, next), pid);
    run(io, next.finish());
}

// What libpq writes while a round trip's statements are queued is gathered into one write; a
// statement larger than what is held takes the held bytes along, and nothing overtakes anything.
TEST_F(PgPool, SessionWritesARoundTripTogetherInOrder) {
    Pool pool(io.get_executor(), conninfo(app()), 1);
    const std::string large(300 * 1024, '\x5a');
    struct Case {
        const char* name;
        int small_before;      // "SELECT $1::int" statements before the large one
        bool large_statement;  // a bytea parameter far past what is held
        int small_after;
        bool in_transaction;     // the statements after the first ones in a write transaction
        std::size_t max_writes;  // for the whole round trip
    };
    const std::vector<Case> cases = {
        {"a few small statements", 3, false, 0, false, 1},
        {"more small statements than are held (at most one write per 16 KiB)", 400, false, 0, false, 3},
        {"small ones around a large one", 2, true, 2, false, 2},
        {"reads, then a transaction with a large statement", 2, true, 1, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s(pool, soon());
        std::vector<std::pair<Session::Ticket, std::string>> want;
        auto small = [&](int i) {
            auto t = s.send("SELECT $1::int", Params().integer(i));
            ASSERT_TRUE(t) << t.error().message();
            want.emplace_back(*t, std::to_string(i));
        };
        for (int i = 0; i < c.small_before; ++i) small(i);
        if (c.in_transaction) {
            ASSERT_TRUE(s.begin());
        }
        if (c.large_statement) {
            auto t = s.send("SELECT md5($1::bytea)", Params().binary(large));
            ASSERT_TRUE(t) << t.error().message();
            want.emplace_back(*t, t::sql_exec("SELECT md5(repeat('Z', 300 * 1024)::bytea)"));
        }
        for (int i = 0; i < c.small_after; ++i) small(1000 + i);
        if (c.in_transaction) {
            auto committed = run(io, s.commit());
            ASSERT_TRUE(committed) << committed.error().message();
        }
        for (const auto& [ticket, text] : want) EXPECT_EQ(text_of(run(io, s.result(ticket))), text);
        EXPECT_EQ(s.round_trips(), 1u);
        EXPECT_GE(s.writes(), 1u);
        EXPECT_LE(s.writes(), c.max_writes);
        run(io, s.finish());
    }
    EXPECT_EQ(pool.stats().open, 1u) << "every round trip left the connection as it found it";
}

TEST_F(PgPool, SessionSendsReadsAndAWriteTransactionInOneRoundTrip) {
    Pool pool(io.get_executor(), conninfo(app()), 1);
    t::StatementLog log;
    Session s(pool, soon());
    auto read = s.send("SELECT count(*) FROM pg_itest_items", Params());
    ASSERT_TRUE(s.begin());
    auto insert = s.send("INSERT INTO pg_itest_items (name) VALUES ($1) RETURNING id", Params().text("one"));
    ASSERT_TRUE(read && insert);
    auto committed = run(io, s.commit());
    ASSERT_TRUE(committed) << committed.error().message();
    EXPECT_EQ(s.round_trips(), 1u);
    EXPECT_EQ(s.writes(), 1u) << "the reads' unit and the transaction's leave in one write";
    EXPECT_EQ(text_of(run(io, s.result(*read))), "0");
    auto id = run(io, s.result(*insert));
    ASSERT_TRUE(id);
    EXPECT_EQ(std::string(id->get(0, 0)), t::sql_exec("SELECT id FROM pg_itest_items WHERE name = 'one'"));
    run(io, s.finish());
    log.wait_for("COMMIT");
    const std::vector<std::string> want = {"SELECT count(*) FROM pg_itest_items", "BEGIN READ WRITE",
                                           "INSERT INTO pg_itest_items (name) VALUES ($1) RETURNING id",
                                           "COMMIT"};
    EXPECT_EQ(logged_by(log, app()), want);
}

TEST_F(PgPool, SessionRollsBackAFailedWriteAndKeepsTheConnection) {
    // The index makes the second insert fail. It is created for this test alone and dropped at the
    // end, so that other tests may store equal names.
    t::sql_exec("CREATE UNIQUE INDEX IF NOT EXISTS pg_itest_items_name ON pg_itest_items (name)");
    Pool pool(io.get_executor(), conninfo(app()), 1);
    t::StatementLog log;
    Session s(pool, soon());
    const std::int64_t pid = backend_of(io, s);
    ASSERT_TRUE(s.begin());
    auto first = s.send("INSERT INTO pg_itest_items (name) VALUES ($1)", Params().text("twice"));
    auto second = s.send("INSERT INTO pg_itest_items (name) VALUES ($1)", Params().text("twice"));
    ASSERT_TRUE(first && second);
    // BEGIN, both inserts and COMMIT travel together. The duplicate fails, the server skips the
    // COMMIT in the same unit, and the session then has to send a ROLLBACK of its own to leave the
    // failed transaction.
    auto committed = run(io, s.commit());
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().sqlstate, "23505");
    EXPECT_FALSE(s.in_transaction());
    EXPECT_EQ(count_named("twice"), "0");
    // Clean afterwards: reads go on, on the same backend, and the connection goes back idle.
    EXPECT_EQ(backend_of(io, s), pid);
    run(io, s.finish());
    EXPECT_EQ(pool.stats().idle, 1u);
    log.wait_for("ROLLBACK");
    auto logged = logged_by(log, app());
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "COMMIT"), 0) << "the COMMIT is skipped, not run";
    t::sql_exec("DROP INDEX pg_itest_items_name");
}

TEST_F(PgPool, SessionFinishReadsWhatNobodyAwaitedAndRollsBackAnOpenTransaction) {
    Pool pool(io.get_executor(), conninfo(app()), 1);
    t::StatementLog log;
    Session s(pool, soon());
    const std::int64_t pid = backend_of(io, s);
    // Results left on their way (a large one among them), in a transaction abandoned before its
    // COMMIT: awaiting the first sends everything and reads the first alone.
    auto first = s.send("SELECT 1", Params());
    ASSERT_TRUE(s.send("SELECT repeat('x', 100000)", Params()));
    ASSERT_TRUE(s.begin());
    ASSERT_TRUE(s.send("INSERT INTO pg_itest_items (name) VALUES ($1)", Params().text("abandoned")));
    ASSERT_TRUE(s.send("SELECT 'inside'", Params()));
    ASSERT_TRUE(first);
    EXPECT_EQ(text_of(run(io, s.result(*first))), "1");
    // finish() must first read the answers still on their way, or the next user of the connection
    // would receive them as its own. It then rolls back, because a transaction nobody committed
    // must not be stored.
    run(io, s.finish());
    EXPECT_EQ(count_named("abandoned"), "0");
    EXPECT_EQ(pool.stats().idle, 1u);
    Session next(pool, soon());
    EXPECT_EQ(backend_of(io, next), pid);
    // NULL means that no transaction id has been assigned. Had the abandoned insert's transaction
    // still been open on this backend, its id would be shown here.
    EXPECT_EQ(text_of(run(io, next.query("SELECT txid_current_if_assigned() IS NULL", Params()))), "t");
    run(io, next.finish());
    log.wait_for("ROLLBACK");

    // Statements never sent cost nothing: no connection, no round trip.
    Session unsent(pool, soon());
    ASSERT_TRUE(unsent.send("SELECT 'never sent'", Params()));
    run(io, unsent.finish());
    EXPECT_EQ(unsent.round_trips(), 0u);
    auto logged = logged_by(log, app());
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "SELECT 'never sent'"), 0);
}

TEST_F(PgPool, SessionGivesItsConnectionBackWhileIdleOutsideATransaction) {
    Pool pool(io.get_executor(), conninfo(app()), 1);
    Session s(pool, soon());
    ASSERT_GT(backend_of(io, s), 0);
    // Statements not sent yet wait for the next send, on whatever connection it takes.
    auto queued = s.send("SELECT 2", Params());
    ASSERT_TRUE(queued);
    // The queued statement has not been sent, so the session owes the connection nothing and can
    // return it. The ticket stays valid: awaiting it below takes a connection again and sends the
    // statement then.
    run(io, s.idle());
    EXPECT_EQ(pool.stats().idle, 1u);
    EXPECT_EQ(text_of(run(io, s.result(*queued))), "2");
    EXPECT_EQ(pool.stats().idle, 0u);
    // A read sent and not yet read does not keep the connection: it is read first.
    auto first = s.send("SELECT 3", Params());
    auto second = s.send("SELECT 4", Params());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(text_of(run(io, s.result(*first))), "3");
    run(io, s.idle());
    EXPECT_EQ(pool.stats().idle, 1u);
    // This answer was read and stored when idle() gave the connection back, so it is available
    // without taking another connection.
    EXPECT_EQ(text_of(run(io, s.result(*second))), "4");
    // An open transaction keeps it.
    ASSERT_TRUE(s.begin());
    auto in = s.send("SELECT 5", Params());
    ASSERT_TRUE(in);
    EXPECT_EQ(text_of(run(io, s.result(*in))), "5");
    run(io, s.idle());
    // A transaction lives on its connection. Returning it here would let another caller work
    // inside this session's transaction, so it is kept until the commit and finish() below.
    EXPECT_EQ(pool.stats().idle, 0u);
    EXPECT_TRUE(run(io, s.commit()));
    run(io, s.finish());
    EXPECT_EQ(pool.stats().idle, 1u);
}

TEST_F(PgPool, SessionLosesAKilledConnectionAndTheNextOneIsServed) {
    Pool pool(io.get_executor(), conninfo(app()), 1);
    Session s(pool, soon());
    const std::int64_t pid = backend_of(io, s);
    auto slow = s.send("SELECT pg_sleep(5)", Params());
    auto after = s.send("SELECT 2", Params());
    ASSERT_TRUE(slow && after);
    // The thread gives the sleep 300 ms to start and then ends the backend from outside. This has
    // to be a separate thread, as the main one is busy running `io`.
    std::thread killer([pid] {
        std::this_thread::sleep_for(300ms);
        t::sql_exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
    });
    auto r = run(io, s.result(*slow));
    // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
    // that is still joinable ends the whole program.
    killer.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().connection_lost) << r.error().message();
    // The second statement was already sent on the same connection, so its answer is lost with it.
    // It must fail as well and must not be waited for until the deadline.
    EXPECT_FALSE(run(io, s.result(*after)));
    run(io, s.finish());
    EXPECT_EQ(pool.stats().open, 0u) << "the broken connection is not kept";
    Session next(pool, soon());
    const std::int64_t other = backend_of(io, next);
    EXPECT_GT(other, 0);
    EXPECT_NE(other, pid);
    run(io, next.finish());
}

TEST_F(PgPool, SessionGivesUpAtItsDeadlineAndDropsTheConnection) {
    const std::string name = app();
    Pool pool(io.get_executor(), conninfo(name), 1);
    {
        // The session gets 300 ms for everything it does, while the statement would sleep for 30
        // s. The inner block ends the session before the server is checked.
        Session s(pool, Clock::now() + 300ms);
        auto r = run(io, s.query("SELECT pg_sleep(30)", Params()));
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
        run(io, s.finish());
    }
    // Closing the connection alone would leave the statement sleeping on for nobody.
    EXPECT_TRUE(wait_idle_server(name)) << "the statement still runs on the server";
    EXPECT_EQ(pool.stats().open, 0u);
    Session next(pool, soon());
    // The pool has a single slot, so this session gets a connection only if the one that was given
    // up no longer occupies it.
    EXPECT_GT(backend_of(io, next), 0);
    run(io, next.finish());
}

}  // namespace
}  // namespace brimvale::pg
