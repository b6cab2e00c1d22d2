// The process entry run for real: command line, configuration failures, start-up failures and
// the orderly stop on the interrupt.

#include <signal.h>

#include <future>
#include <thread>

#include "integration/service_fixture.hpp"

namespace brimvale::test {
namespace {

using Env = std::map<std::string, std::string>;

// Waits up to 15 seconds for the process to end by itself. Both output strings are replaced on
// each run, so a test can pass the same pair again. The text is copied out here because the
// process object ends with this function.
int runToExit(const Env& env, std::vector<std::string> args, std::string* out, std::string* err) {
    ServiceProcess p(env, std::move(args));
    const int status = p.wait_exit(std::chrono::seconds(15));
    *out = p.out();
    *err = p.err();
    return status;
}

TEST(Startup, CommandLineIsHandledBeforeConfiguration) {
    std::string out, err;
    // -h ends the process before the (broken) configuration is read.
    EXPECT_EQ(runToExit({{"DUNMERE_PORT", "abc"}}, {"-h"}, &out, &err), 0);
    // Help goes to standard error, which is why the standard output is expected to stay empty.
    EXPECT_NE(err.find("Usage of "), std::string::npos) << err;
    EXPECT_EQ(out, "");

    // A wrong flag exits with 2, unlike 0 for help and 1 for a configuration or start-up failure.
    EXPECT_EQ(runToExit({}, {"-verbose"}, &out, &err), 2);
    EXPECT_NE(err.find("flag provided but not defined: -verbose"), std::string::npos) << err;

    // Three dashes are malformed syntax, so the message differs from that for a well-formed but
    // unknown flag.
    EXPECT_EQ(runToExit({}, {"---x"}, &out, &err), 2);
    EXPECT_NE(err.find("bad flag syntax: ---x"), std::string::npos) << err;
}

TEST(Startup, ConfigurationFailureIsFatalOnStandardError) {
    std::string out, err;
    // The value is supplied under the unprefixed name PORT, yet the message has to name
    // DUNMERE_PORT together with the rejected text.
    EXPECT_EQ(runToExit({{"PORT", "abc"}}, {}, &out, &err), 1);
    EXPECT_NE(err.find("level=fatal"), std::string::npos) << err;
    EXPECT_NE(err.find("Error reading config: loading configuration: "), std::string::npos) << err;
    EXPECT_NE(err.find("DUNMERE_PORT"), std::string::npos) << err;
    EXPECT_NE(err.find("'abc'"), std::string::npos) << err;
    // The dump belongs to a loaded configuration; a failed load must end the process before it is
    // printed.
    EXPECT_EQ(out.find("Config:"), std::string::npos) << out;
}

TEST(Startup, ConnectionFailuresEndTheProcessAfterTheDump) {
    const int port = free_port();
    std::string out, err;

    Env prefer = service_env(port);
    // The rest of the environment is left as service_env gives it, so the SSL mode is what this
    // run fails on. The message must repeat the mode.
    prefer["DUNMERE_DB_PGSSLMODE"] = "prefer";
    EXPECT_EQ(runToExit(prefer, {}, &out, &err), 1);
    EXPECT_NE(out.find("Config: {\n\t\"Debug\": true,"), std::string::npos) << out;
    EXPECT_NE(err.find("Failed to start service: create database connection: "), std::string::npos) << err;
    EXPECT_NE(err.find("prefer"), std::string::npos) << err;

    Env noRedis = service_env(port);
    noRedis["DUNMERE_REDIS_SERVICE_PORT"] = std::to_string(free_port());
    EXPECT_EQ(runToExit(noRedis, {}, &out, &err), 1);
    EXPECT_NE(err.find("Failed to start service: create redis connection: "), std::string::npos) << err;

    // Secrets never reach the output, not even in failure reports.
    const std::string pass = service_env(port).at("DUNMERE_DB_SERVICE_PASS");
    EXPECT_EQ(out.find(pass), std::string::npos);
    EXPECT_EQ(err.find(pass), std::string::npos);
}

// The connection string quotes every value: a password with a blank, a single quote and a
// backslash reaches the server as it is, and a host starting with "/" is a socket directory.
TEST(Startup, ConnectsWithAnOddPasswordAndThroughTheUnixSocket) {
    const std::string role = "startup_odd_role";
    // With the C++ escapes resolved, the password is a b'c\d \' and so also has a backslash
    // directly before a quote.
    const std::string password = "a b'c\\d \\'";
    sql_exec("DROP ROLE IF EXISTS " + role);
    sql_exec("CREATE ROLE " + role + " LOGIN PASSWORD " + sql_literal(password));
    sql_exec("GRANT SELECT ON ALL TABLES IN SCHEMA public TO " + role);
    const std::string realm = uniqueId("realm");
    Caller c = ServiceSuite::caller(realm, 1);

    // The first pass keeps the host from service_env, the second replaces it with the socket
    // directory. Each pass starts its own process on its own port.
    for (const bool socket : {false, true}) {
        const int port = free_port();
        Env env = service_env(port);
        env["DUNMERE_DB_SERVICE_USER"] = role;
        env["DUNMERE_DB_SERVICE_PASS"] = password;
        if (socket) env["DUNMERE_DB_SERVICE_HOST"] = services().pg_socket_dir;
        ServiceProcess proc(env);
        ASSERT_TRUE(proc.wait_ready(port)) << proc.err();
        auto r = http_request(port, "GET", "/api/watchlist/health?checkid=odd", ServiceSuite::headerLogin(c));
        EXPECT_EQ(r.status, 200) << (socket ? "socket: " : "tcp: ") << r.body;
        EXPECT_EQ(proc.stop(SIGINT), 0);
        EXPECT_EQ(proc.out().find(password), std::string::npos);
    }
}

TEST(Startup, ListenerFailureIsReported) {
    const int port = free_port();
    ServiceProcess first(service_env(port));
    // The first process must be listening before the second starts; otherwise either of them could
    // win the port.
    ASSERT_TRUE(first.wait_ready(port)) << first.err();
    std::string out, err;
    EXPECT_EQ(runToExit(service_env(port), {}, &out, &err), 1);
    EXPECT_NE(err.find("Failed to start service: "), std::string::npos) << err;
    // The losing process must not disturb the one that holds the port, which still stops in order.
    EXPECT_EQ(first.stop(SIGINT), 0);
}

// Requests in progress when the interrupt arrives complete; the process then exits 0.
TEST(Startup, InterruptLetsRequestsInFlightFinish) {
    const int port = free_port();
    ServiceProcess proc(service_env(port));
    ASSERT_TRUE(proc.wait_ready(port)) << proc.err();
    const std::string realm = uniqueId("realm");
    const std::string id = ServiceSuite::insertWatchlist(realm, "held");
    Caller c = ServiceSuite::caller(realm, 1);

    // A table lock held for two seconds keeps the request's read waiting.
    auto holder = std::async(std::launch::async, [] {
        // ACCESS EXCLUSIVE conflicts even with the lock a plain SELECT takes, so the read blocks
        // until COMMIT. The watchlist is inserted beforehand because an INSERT would block as
        // well.
        sql_exec("BEGIN; LOCK TABLE \"watchlist\" IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(2); COMMIT;");
    });
    // Rough timeline: lock at 0 ms, request at 300 ms, first interrupt at 800 ms, second at 900
    // ms, lock released at 2000 ms. The request is therefore still waiting when both interrupts
    // arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto request = std::async(std::launch::async, [&] {
        return http_request(port, "GET", "/api/watchlist/watchlist/" + id, ServiceSuite::headerLogin(c));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(::kill(proc.pid(), SIGINT), 0);
    // A second interrupt while stopping is swallowed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(proc.pid(), SIGINT);

    // Returns once the lock is gone. The get on holder below also rethrows an exception from the
    // locking SQL.
    auto r = request.get();
    holder.get();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find(id), std::string::npos);
    // The exit is awaited before the output is searched, so the messages written while stopping
    // are there to be found.
    EXPECT_EQ(proc.wait_exit(std::chrono::seconds(10)), 0) << proc.err();
    EXPECT_NE(proc.out().find("service exiting"), std::string::npos) << proc.out();
    EXPECT_NE(proc.err().find("service stopped"), std::string::npos) << proc.err();
}

}  // namespace
}  // namespace brimvale::test
