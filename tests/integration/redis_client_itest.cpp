/*
 * Checks a pooled, coroutine-based Redis client against real servers, covering replies, errors,
 * pool limits, time-outs, idle closing, destruction and server restarts. The io_context is driven
 * by the test's own thread, so the client makes progress only while a helper is running it, and
 * its counters can be read between runs without a lock. Most tests prepare keys through the
 * harness or a second blocking connection, run commands to completion, then compare exact error
 * texts and pool statistics. The restart test starts a server process of its own and stops it
 * between commands.
 */
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "redis/client.hpp"
#include "support/harness.hpp"

namespace brimvale::redis {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using GetResult = util::Result<std::optional<std::string>>;

// Keys of this suite, apart from every other suite's.
std::string key_named(std::string_view name) { return std::string("redis-itest:").append(name); }

// Runs the io_context until every future is ready; a hang fails the test instead of the run.
template <class T>
void run_until_ready(asio::io_context& io, std::vector<std::future<T>>& futs,
                     std::chrono::seconds limit = 20s) {
    // The deadline is tested only between handlers, so a handler that blocks the thread is not
    // interrupted. The futures are inspected but never consumed, which leaves get() to the caller;
    // each must still be valid when passed in.
    const auto until = Clock::now() + limit;
    auto all_ready = [&] {
        for (auto& f : futs) {
            if (f.wait_for(0s) != std::future_status::ready) return false;
        }
        return true;
    };
    while (!all_ready()) {
        if (Clock::now() > until) throw std::runtime_error("coroutines did not finish in time");
        // An io_context that ran out of work stays stopped, and later run calls return at once.
        // Since one context serves many runs in a test, it has to be restarted before each step.
        // The 50 ms bound brings control back to the deadline check even when no handler becomes
        // ready.
        io.restart();
        io.run_one_for(50ms);
    }
}

// Spawns one coroutine and drives the context until it finishes. get() returns its value or
// rethrows the exception that escaped it, so a throwing command surfaces in the test body.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
    std::vector<std::future<T>> futs;
    futs.push_back(asio::co_spawn(io, std::move(aw), asio::use_future));
    run_until_ready(io, futs);
    return futs[0].get();
}

// Lets the client's own timers (the idle sweep) run for a while.
void run_for(asio::io_context& io, std::chrono::milliseconds d) {
    // The lambda captures nothing and takes the duration by value, so the coroutine frame holds
    // all it needs after suspension. The returned int merely gives run a result to hand back.
    auto wait = [](std::chrono::milliseconds d) -> asio::awaitable<int> {
        asio::steady_timer t(co_await asio::this_coro::executor, d);
        co_await t.async_wait(asio::use_awaitable);
        co_return 0;
    };
    run(io, wait(d));
}

// A second, independent client (hiredis' blocking one) for what the client under test cannot do:
// pausing the server, reading its counters, storing values of other types.
class Admin {
public:
    // Connects to the loopback address whatever host the options name. An empty password sends no
    // AUTH at all.
    Admin(int port, const std::string& password) {
        ctx_ = redisConnect("127.0.0.1", port);
        if (ctx_ == nullptr || ctx_->err != 0) throw std::runtime_error("admin connection failed");
        if (!password.empty()) cmd({"AUTH", password});
    }
    ~Admin() { redisFree(ctx_); }
    // The destructor frees the raw context, so a copy would free it twice.
    Admin(const Admin&) = delete;
    Admin& operator=(const Admin&) = delete;

    // The reply's text (bulk, status or error), or its integer in decimal.
    std::string cmd(const std::vector<std::string>& args) {
        // Arguments travel as pointer and length pairs, so keys and values may contain NUL bytes
        // or spaces. The pointers refer into args, which must stay unchanged until the command
        // call returns.
        std::vector<const char*> argv;
        std::vector<size_t> lens;
        for (const auto& a : args) {
            argv.push_back(a.data());
            lens.push_back(a.size());
        }
        auto* r = static_cast<redisReply*>(
            redisCommandArgv(ctx_, static_cast<int>(args.size()), argv.data(), lens.data()));
        // A null reply means the exchange itself failed. An error sent by the server is an
        // ordinary reply and comes back as text without an exception.
        if (r == nullptr) throw std::runtime_error("admin command failed: "s + ctx_->errstr);
        // RPUSH onto a deleted key, for example, yields "1" from its integer reply. A nil reply
        // has no text and gives an empty string, the same as an empty value.
        std::string out = r->type == REDIS_REPLY_INTEGER ? std::to_string(r->integer)
                          : r->str != nullptr            ? std::string(r->str, r->len)
                                                         : std::string();
        freeReplyObject(r);
        return out;
    }

    // A numeric field of INFO, e.g. "total_connections_received".
    long long info(const std::string& section, const std::string& field) {
        const std::string text = cmd({"INFO", section});
        const auto at = text.find(field + ":");
        if (at == std::string::npos) throw std::runtime_error("INFO has no " + field);
        // INFO lines have the form "field:value\r\n". The offset skips the name and the colon, and
        // stoll stops at the carriage return, so "total_connections_received:12\r\n" gives 12.
        return std::stoll(text.substr(at + field.size() + 1));
    }

private:
    redisContext* ctx_ = nullptr;
};

// Sets only the address and the password; pool size, time-outs and sweep settings keep the
// defaults of Options unless a test overrides them.
Options shared_server() {
    const auto& s = test::services();
    Options o;
    o.host = s.redis_host;
    o.port = s.redis_port;
    o.password = s.redis_password;
    return o;
}

// GoogleTest builds a new fixture for each test, so changes to opts do not carry over. Clients are
// locals of the test body and are therefore destroyed before the io_context they run on.
class RedisClientTest : public ::testing::Test {
protected:
    asio::io_context io;
    Options opts = shared_server();
};

TEST_F(RedisClientTest, GetReadsValuesBinarySafeAndReportsAbsentKeys) {
    const std::string plain = key_named("plain");
    // The key embeds line ends and text shaped like a protocol header. A client that split on
    // "\r\n" rather than honouring lengths would misread it.
    const std::string binary_key = key_named("bin key\r\n*1\r\n");
    // The s suffix is essential: the value begins with a NUL, and a string built from a plain
    // character pointer would end there and be empty.
    const std::string binary_value = "\0\r\n$3\r\n\xff{\"realm\":\"r\"}"s;
    const std::string absent = key_named("absent");
    test::redis_set(plain, "value");
    test::redis_set(binary_key, binary_value);
    test::redis_del(absent);

    Client client(io.get_executor(), opts);
    EXPECT_TRUE(run(io, client.ping()).has_value());

    auto got = run(io, client.get(plain));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, std::optional<std::string>("value"));

    got = run(io, client.get(binary_key));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, std::optional<std::string>(binary_value));

    got = run(io, client.get(absent));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // An absent key is a successful result holding an empty optional, distinct from a failed
    // result.
    EXPECT_EQ(*got, std::nullopt);

    // One connection served all of it, one command at a time.
    EXPECT_EQ(client.stats().dialed, 1u);
    EXPECT_EQ(client.stats().idle, 1u);
}

TEST_F(RedisClientTest, ServerErrorReplyFailsTheCommandButKeepsTheConnection) {
    const std::string list = key_named("a-list");
    const std::string plain = key_named("after-error");
    Admin admin(opts.port, opts.password);
    // Without the DEL, a list left by an earlier run would keep growing, and a leftover value of
    // another type would make RPUSH fail.
    admin.cmd({"DEL", list});
    admin.cmd({"RPUSH", list, "x"});
    test::redis_set(plain, "still fine");

    Client client(io.get_executor(), opts);
    auto got = run(io, client.get(list));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "WRONGTYPE Operation against a key holding the wrong kind of value");

    got = run(io, client.get(plain));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, std::optional<std::string>("still fine"));
    // Still one dial after the error: the reply was read completely, so the connection remained
    // usable for the second GET.
    EXPECT_EQ(client.stats().dialed, 1u);
}

TEST_F(RedisClientTest, ErrorCountCoversFailedCommandsOnly) {
    const std::string list = key_named("errors-list");
    const std::string plain = key_named("errors-plain");
    Admin admin(opts.port, opts.password);
    admin.cmd({"DEL", list});
    admin.cmd({"RPUSH", list, "x"});
    test::redis_set(plain, "v");
    test::redis_del(key_named("errors-absent"));

    Client client(io.get_executor(), opts);
    EXPECT_TRUE(run(io, client.get(plain)).has_value());
    EXPECT_TRUE(run(io, client.get(key_named("errors-absent"))).has_value());  // nil is no failure
    EXPECT_TRUE(run(io, client.ping()).has_value());
    // A value, a nil and a PING have succeeded so far, so the counter must still be zero. The
    // wrong-type GET and the unknown command below bring it to 2.
    EXPECT_EQ(client.errors(), 0u);
    EXPECT_FALSE(run(io, client.get(list)).has_value());  // error reply
    EXPECT_FALSE(run(io, client.command({"NO-SUCH-COMMAND"})).has_value());
    EXPECT_EQ(client.errors(), 2u);

    // Moves to a port where connecting is expected to be refused, to show that failures before any
    // command is sent count too, one for each call.
    opts.port = test::free_port();
    Client refused(io.get_executor(), opts);
    EXPECT_FALSE(run(io, refused.get(plain)).has_value());
    EXPECT_FALSE(run(io, refused.ping()).has_value());
    EXPECT_EQ(refused.errors(), 2u);
}

TEST_F(RedisClientTest, RefusedAuthenticationFailsWithTheServersText) {
    struct Case {
        std::string password;
        std::string error;
    };
    // The first case is refused at AUTH. The second has no password to send, and the server
    // answers the command itself with NOAUTH. The pool checks below therefore apply only to the
    // first.
    const std::vector<Case> cases = {
        {"wrong-password-canary-7f3a", "WRONGPASS invalid username-password pair or user is disabled."},
        {"", "NOAUTH Authentication required."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("password \"" + c.password + "\"");
        Options o = opts;
        o.password = c.password;
        Client client(io.get_executor(), o);

        auto got = run(io, client.get(key_named("any")));
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message(), c.error);
        auto pinged = run(io, client.ping());
        ASSERT_FALSE(pinged.has_value());
        EXPECT_EQ(pinged.error().message(), c.error);
        if (!c.password.empty()) {
            // The detailed form of the error must not contain the password that was tried.
            EXPECT_EQ(got.error().detailed().find(c.password), std::string::npos);
            // A connection whose AUTH was refused is never pooled.
            EXPECT_EQ(client.stats().open, 0u);
            EXPECT_EQ(client.stats().dialed, 0u);
        }
    }
}

TEST_F(RedisClientTest, RefusedConnectionNamesTheAddressAndLeavesNothingOpen) {
    opts.port = test::free_port();
    Client client(io.get_executor(), opts);
    const std::string want =
        "dial tcp 127.0.0.1:" + std::to_string(opts.port) + ": connect: connection refused";

    auto got = run(io, client.get(key_named("any")));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), want);
    auto pinged = run(io, client.ping());
    ASSERT_FALSE(pinged.has_value());
    EXPECT_EQ(pinged.error().message(), want);
    EXPECT_EQ(client.stats().open, 0u);
}

TEST_F(RedisClientTest, HostNameIsResolved) {
    // "localhost" may resolve to ::1 first, where nothing listens: the next address is tried.
    opts.host = "localhost";
    Client client(io.get_executor(), opts);
    auto pinged = run(io, client.ping());
    EXPECT_TRUE(pinged.has_value()) << pinged.error().message();
}

TEST_F(RedisClientTest, InvalidPortIsRefusedBeforeDialling) {
    // Each value lies outside the 16-bit port range. Cut down to 16 bits, 6379 + 65536 = 71915
    // would become 6379 and might reach a real server, so the check has to come before any
    // narrowing.
    for (std::int64_t port : {-1LL, 65536LL, 6379LL + 65536LL}) {
        opts.port = port;
        Client client(io.get_executor(), opts);
        auto got = run(io, client.get(key_named("any")));
        ASSERT_FALSE(got.has_value()) << port;
        EXPECT_EQ(got.error().message(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": invalid port");
    }
}

TEST_F(RedisClientTest, FiftyConcurrentGetsShareAPoolOfThree) {
    constexpr int n = 50;
    for (int i = 0; i < n; ++i)
        test::redis_set(key_named("k").append(std::to_string(i)), std::string("v").append(std::to_string(i)));
    Admin admin(opts.port, opts.password);
    // The admin connection is already open and counted here, and it is reused for the second
    // reading. The difference thus contains only the client's connections, provided nothing else
    // connects meanwhile.
    const long long accepted_before = admin.info("stats", "total_connections_received");

    opts.pool_size = 3;
    Client client(io.get_executor(), opts);
    std::vector<std::future<GetResult>> futs;
    for (int i = 0; i < n; ++i) {
        futs.push_back(
            asio::co_spawn(io, client.get(key_named("k").append(std::to_string(i))), asio::use_future));
    }
    run_until_ready(io, futs);

    for (int i = 0; i < n; ++i) {
        auto got = futs[i].get();
        ASSERT_TRUE(got.has_value()) << i << ": " << got.error().message();
        // Every key has its own value, so a reply delivered to the wrong coroutine shows up:
        // request 17 must receive "v17".
        EXPECT_EQ(*got, std::optional<std::string>(std::string("v").append(std::to_string(i)))) << i;
    }
    // With 50 commands waiting and a limit of 3, the pool must fill up completely but not exceed
    // the limit; afterwards all three connections are back and idle.
    EXPECT_EQ(client.stats().dialed, 3u);
    EXPECT_EQ(client.stats().idle, 3u);
    EXPECT_EQ(admin.info("stats", "total_connections_received") - accepted_before, 3);
}

TEST_F(RedisClientTest, StalledServerTimesOutTheReadAndThePoolWait) {
    const std::string a = key_named("stall-a");
    const std::string b = key_named("stall-b");
    test::redis_set(a, "A");
    test::redis_set(b, "B");

    opts.pool_size = 1;
    // The scenario depends on pool_timeout being shorter than read_timeout, and both shorter than
    // the 4000 ms pause. If the read gave up first, the second GET could obtain a connection
    // instead of timing out in the queue.
    opts.pool_timeout = 1000ms;
    Client client(io.get_executor(), opts);
    ASSERT_TRUE(run(io, client.ping()).has_value());  // the one connection is open and idle

    // Opened before the pause, because its AUTH would otherwise be held up as well.
    Admin admin(opts.port, opts.password);
    admin.cmd({"CLIENT", "PAUSE", "4000", "ALL"});
    const auto paused_at = Clock::now();

    // The first GET holds the only connection while the server sits on it; the second waits
    // for that connection.
    std::vector<std::future<std::pair<GetResult, Clock::duration>>> futs;
    // The reference to the client lives in the lambda object, not in the coroutine frame, so
    // timed_get must outlive both coroutines. The key is taken by value and belongs to the frame.
    auto timed_get = [&client](std::string key) -> asio::awaitable<std::pair<GetResult, Clock::duration>> {
        const auto start = Clock::now();
        auto got = co_await client.get(std::move(key));
        co_return std::pair{std::move(got), Clock::now() - start};
    };
    futs.push_back(asio::co_spawn(io, timed_get(a), asio::use_future));
    futs.push_back(asio::co_spawn(io, timed_get(b), asio::use_future));
    run_until_ready(io, futs);
    auto [held, held_for] = futs[0].get();
    auto [waited, waited_for] = futs[1].get();

    ASSERT_FALSE(held.has_value());
    EXPECT_TRUE(held.error().message().starts_with("read tcp 127.0.0.1:")) << held.error().message();
    EXPECT_TRUE(
        held.error().message().ends_with("->127.0.0.1:" + std::to_string(opts.port) + ": i/o timeout"))
        << held.error().message();
    // The 100 ms allowance absorbs timer and clock differences. For the pool wait below, it means
    // at least 900 ms.
    EXPECT_GE(held_for, opts.read_timeout - 100ms);
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error().message(), "redis: connection pool timeout");
    EXPECT_GE(waited_for, opts.pool_timeout - 100ms);
    EXPECT_LT(Clock::now() - paused_at, 4000ms)
        << "the time-outs, not the end of the pause, ended the commands";

    // The timed-out connection is gone: the next command opens a fresh one (its AUTH waits out the
    // rest of the pause) and reads its own reply, not the late reply for "stall-a".
    auto next = run(io, client.get(b));
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(*next, std::optional<std::string>("B"));
    // One dial was the initial PING and the other the replacement; open being 1 shows that the
    // timed-out connection no longer occupies a pool slot.
    EXPECT_EQ(client.stats().dialed, 2u);
    EXPECT_EQ(client.stats().open, 1u);
}

TEST_F(RedisClientTest, IdleConnectionsAreClosedBySweep) {
    opts.idle_timeout = 200ms;
    opts.idle_check_interval = 100ms;
    Client client(io.get_executor(), opts);
    ASSERT_TRUE(run(io, client.ping()).has_value());
    ASSERT_EQ(client.stats().open, 1u);

    // The connection passes its 200 ms limit and a check should follow within about 100 ms, so it
    // is expected to be gone near 300 ms. Running for 600 ms leaves room for a slow machine.
    run_for(io, 600ms);
    EXPECT_EQ(client.stats().open, 0u);
    EXPECT_EQ(client.stats().idle, 0u);

    ASSERT_TRUE(run(io, client.ping()).has_value());
    // The dial counter is cumulative and does not drop when connections close, so reopening after
    // the sweep makes it 2.
    EXPECT_EQ(client.stats().dialed, 2u);
}

TEST_F(RedisClientTest, RecentlyUsedConnectionsSurviveTheSweep) {
    // The loop lasts about 500 ms, well under the 2000 ms limit, while the sweep gets roughly ten
    // chances to run. A sweep that closed connections regardless of their idle time would force a
    // second dial.
    opts.idle_timeout = 2000ms;
    opts.idle_check_interval = 50ms;
    Client client(io.get_executor(), opts);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(run(io, client.ping()).has_value());
        run_for(io, 100ms);
    }
    EXPECT_EQ(client.stats().dialed, 1u);
    EXPECT_EQ(client.stats().open, 1u);
}

TEST_F(RedisClientTest, ClosedClientRefusesCommands) {
    Client client(io.get_executor(), opts);
    ASSERT_TRUE(run(io, client.ping()).has_value());
    // Closing drops the idle connection immediately, without running the io_context again.
    client.close();
    EXPECT_EQ(client.stats().open, 0u);
    auto got = run(io, client.get(key_named("any")));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "redis: client is closed");
}

TEST_F(RedisClientTest, ClientDestroyedWhileCommandsAreSuspended) {
    const std::string key = key_named("lifetime");
    test::redis_set(key, "kept");
    auto client = std::make_unique<Client>(io.get_executor(), opts);
    std::vector<std::future<GetResult>> futs;
    for (int i = 0; i < 4; ++i) futs.push_back(asio::co_spawn(io, client->get(key), asio::use_future));
    // Let the commands start connecting, then drop the client under them.
    io.restart();
    // poll runs only handlers that are ready and never blocks, so commands can be left suspended
    // partway. Nothing of them has run before this call.
    io.poll();
    client.reset();
    run_until_ready(io, futs);
    for (auto& f : futs) {
        auto got = f.get();
        // How far each command got during poll is not fixed, so both outcomes are accepted. What
        // must hold is that every future completes, and that a failure reports the closed client
        // rather than some other error.
        if (got.has_value()) {
            EXPECT_EQ(*got, std::optional<std::string>("kept"));
        } else {
            EXPECT_EQ(got.error().message(), "redis: client is closed");
        }
    }
}

// A private server for the restart test, so the shared one never goes away under other suites.
class RedisProcess {
public:
    RedisProcess(int port, std::string password) : port_(port), password_(std::move(password)) { start(); }
    ~RedisProcess() { stop(); }

    // Must be called only when no child is running, since it overwrites the stored pid.
    // Persistence is switched off on the command line, so a restarted server does not bring back
    // the keys written before.
    void start() {
        const std::string port = std::to_string(port_);
        pid_ = fork();
        if (pid_ == 0) {
            execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1",
                   "--requirepass", password_.c_str(), "--save", "", "--appendonly", "no", "--logfile",
                   "/dev/null", static_cast<char*>(nullptr));
            // Reached only if exec failed. _exit leaves the child without running the exit
            // handlers or flushing the buffers inherited from the test process.
            _exit(127);
        }
        if (pid_ < 0) throw std::runtime_error("fork failed");
        // Tries up to 100 times with 50 ms pauses, about 5 seconds plus connection time. Success
        // means that the port accepts connections; no command is sent and no password is checked.
        for (int i = 0; i < 100; ++i) {
            redisContext* c = redisConnect("127.0.0.1", port_);
            const bool up = c != nullptr && c->err == 0;
            redisFree(c);
            if (up) return;
            std::this_thread::sleep_for(50ms);
        }
        throw std::runtime_error("redis-server did not start");
    }

    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        // Waiting reaps the child and ensures it has exited, so its listening socket is closed
        // before a later start binds the same port.
        waitpid(pid_, &status, 0);
        // Makes a second stop, such as the one from the destructor, do nothing.
        pid_ = -1;
    }

private:
    int port_;
    std::string password_;
    pid_t pid_ = -1;
};

TEST(RedisClientRestart, CommandsRecoverWithoutANewClient) {
    const int port = test::free_port();
    const std::string password = "restart-secret";
    const std::string key = key_named("restart");
    RedisProcess server(port, password);
    Admin(port, password).cmd({"SET", key, "before"});

    asio::io_context io;
    Options o;
    o.host = "127.0.0.1";
    o.port = port;
    o.password = password;
    o.pool_size = 2;
    Client client(io.get_executor(), o);
    auto got = run(io, client.get(key));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, std::optional<std::string>("before"));

    // Down: the dead pooled connection is noticed before use, and dialling is refused.
    const std::string refused =
        "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused";
    server.stop();
    // The first round finds the dead connection in the pool, the second finds the pool empty. Both
    // must report the refused dial, not a read or write error from the old socket.
    for (int i = 0; i < 2; ++i) {
        got = run(io, client.get(key));
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message(), refused);
    }
    EXPECT_EQ(client.stats().open, 0u);

    server.start();
    // The new server process starts without the key, so it has to be written again; the changing
    // value also proves which server instance answered.
    Admin(port, password).cmd({"SET", key, "after"});
    got = run(io, client.get(key));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, std::optional<std::string>("after"));

    // Restarted between two commands with both pooled connections idle: neither stale
    // connection costs a command.
    std::vector<std::future<GetResult>> pair;
    // Two GETs run at once so that the pool opens its second connection; run one after the other,
    // they could share a single one.
    for (int i = 0; i < 2; ++i) pair.push_back(asio::co_spawn(io, client.get(key), asio::use_future));
    run_until_ready(io, pair);
    ASSERT_EQ(client.stats().idle, 2u);
    // Earlier steps have already dialled, so the later check compares against this baseline rather
    // than a fixed number.
    const auto dialed_before = client.stats().dialed;
    server.stop();
    server.start();
    Admin(port, password).cmd({"SET", key, "again"});
    for (int i = 0; i < 3; ++i) {
        got = run(io, client.get(key));
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(*got, std::optional<std::string>("again"));
    }
    // The first GET must discard both stale connections and dial once, and the next two reuse that
    // connection. Hence three commands add a single dial and leave one connection open.
    EXPECT_EQ(client.stats().open, 1u);
    EXPECT_EQ(client.stats().dialed, dialed_before + 1);
}

}  // namespace
}  // namespace brimvale::redis
