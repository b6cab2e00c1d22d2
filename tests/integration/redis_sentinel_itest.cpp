// The Redis client finding its master through real Sentinels (redis-sentinel processes of the
// test's own, on loopback): asking them in turn, authenticating to them and to the master,
// refusing a server that is no master, and asking again, rather than retrying the old address,
// when the master refuses connections, turns read-only or is failed over.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "redis/client.hpp"
#include "support/harness.hpp"
#include "support/redis_group.hpp"

namespace brimvale::redis {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::RedisGroup;

constexpr char kPassword[] = "master-canary-5d1e";
constexpr char kSentinelPassword[] = "sentinel-canary-83c0";

// Runs one coroutine on the io_context to its end; a hang fails the test instead of the run.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
    auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
    const auto until = Clock::now() + 30s;
    while (fut.wait_for(0s) != std::future_status::ready) {
        if (Clock::now() > until) throw std::runtime_error("the command did not finish in time");
        io.restart();
        io.run_one_for(50ms);
    }
    return fut.get();
}

Options through(const RedisGroup& g, std::vector<int> sentinel_ports) {
    Options o;
    o.host = "127.0.0.1";
    o.port = test::free_port();  // must never be dialled: the Sentinels say where the master is
    o.password = g.options().password;
    o.master_name = g.options().master_name;
    o.sentinel_password = g.options().sentinel_password;
    for (int p : sentinel_ports) o.sentinels.push_back(Address{"127.0.0.1", p});
    return o;
}

// The command's reply as text, or its error's message.
std::string answer(asio::io_context& io, Client& c, std::vector<std::string> args) {
    auto r = run(io, c.command(std::move(args)));
    return r ? r->str : "error: " + r.error().message();
}

// Makes the server on `to` the master and the one on `from` its replica, and tells the Sentinel to
// watch the new master, as if a failover had happened behind the client's back. The Sentinel is
// told by hand, so that it never acts on its own while the test looks.
void swap_roles(RedisGroup& g, int from, int to, bool from_alive = true) {
    ASSERT_EQ(g.server(to, {"REPLICAOF", "NO", "ONE"}), "OK");
    if (from_alive) {
        ASSERT_EQ(g.server(from, {"REPLICAOF", "127.0.0.1", std::to_string(to)}), "OK");
    }
    const int s = g.sentinel_ports().front();
    const std::string& name = g.options().master_name;
    ASSERT_EQ(g.sentinel(s, {"SENTINEL", "REMOVE", name}), "OK");
    ASSERT_EQ(g.sentinel(s, {"SENTINEL", "MONITOR", name, "127.0.0.1", std::to_string(to), "1"}), "OK");
    ASSERT_EQ(g.sentinel(s, {"SENTINEL", "SET", name, "auth-pass", g.options().password}), "OK");
    ASSERT_EQ(g.named_master_port(s), to);
}

class RedisSentinel : public ::testing::Test {
protected:
    asio::io_context io;
};

TEST_F(RedisSentinel, TheMasterIsFoundThroughTheFirstSentinelThatAnswers) {
    RedisGroup g({.password = kPassword, .sentinel_password = kSentinelPassword});
    ASSERT_EQ(g.server(g.master_port(), {"SET", "sentinel-itest:k", "on the master"}), "OK");

    // The first Sentinel of the list is down; the second answers (with its password).
    const int down = test::free_port();
    Client client(io.get_executor(), through(g, {down, g.sentinel_ports().front()}));
    auto got = run(io, client.get("sentinel-itest:k"));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, std::optional<std::string>("on the master"));
    // A write lands: the client is on the master, not the replica.
    EXPECT_EQ(answer(io, client, {"SET", "sentinel-itest:w", "written"}), "OK");
    EXPECT_EQ(g.server(g.master_port(), {"GET", "sentinel-itest:w"}), "written");
    EXPECT_EQ(client.stats().dialed, 1u);
    EXPECT_EQ(client.errors(), 0u);

    // More connections go to the master the client knows, without asking the Sentinel each time.
    const std::string asked_before = g.sentinel(g.sentinel_ports().front(), {"INFO", "stats"});
    std::vector<std::future<util::Result<std::optional<std::string>>>> futs;
    for (int i = 0; i < 4; ++i)
        futs.push_back(asio::co_spawn(io, client.get("sentinel-itest:k"), asio::use_future));
    for (auto& f : futs) {
        while (f.wait_for(0s) != std::future_status::ready) {
            io.restart();
            io.run_one_for(50ms);
        }
        auto r = f.get();
        ASSERT_TRUE(r.has_value()) << r.error().message();
    }
    EXPECT_GE(client.stats().dialed, 2u);
    const auto connections = [](const std::string& info) {
        const auto at = info.find("total_connections_received:");
        return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + 27);
    };
    // One more connection: this check's own.
    EXPECT_EQ(connections(g.sentinel(g.sentinel_ports().front(), {"INFO", "stats"})),
              connections(asked_before) + 1);
}

TEST_F(RedisSentinel, WhatCannotWorkFailsWithTheReasonAndNoPassword) {
    RedisGroup g({.password = kPassword, .sentinel_password = kSentinelPassword});
    const int sentinel = g.sentinel_ports().front();
    const std::string at = "127.0.0.1:" + std::to_string(sentinel);
    const int down = test::free_port();
    struct Case {
        const char* what;
        std::function<void(Options&)> change;
        std::string error;
    };
    const Case cases[] = {
        {"unknown master name", [](Options& o) { o.master_name = "no-such-master"; },
         "redis: no Sentinel named the master \"no-such-master\": " + at +
             ": watches no master of that name"},
        {"wrong Sentinel password", [](Options& o) { o.sentinel_password = "wrong-canary-77aa"; },
         "redis: no Sentinel named the master \"sessions\": " + at +
             ": WRONGPASS invalid username-password pair or user is disabled."},
        {"no Sentinel password", [](Options& o) { o.sentinel_password.clear(); },
         "redis: no Sentinel named the master \"sessions\": " + at + ": NOAUTH Authentication required."},
        {"every Sentinel down",
         [down](Options& o) {
             o.sentinels = {Address{"127.0.0.1", down}, Address{"127.0.0.1", down}};
         },
         "redis: no Sentinel named the master \"sessions\": 127.0.0.1:" + std::to_string(down) +
             ": dial tcp 127.0.0.1:" + std::to_string(down) +
             ": connect: connection refused; 127.0.0.1:" + std::to_string(down) +
             ": dial tcp 127.0.0.1:" + std::to_string(down) + ": connect: connection refused"},
        {"wrong master password", [](Options& o) { o.password = "wrong-canary-77aa"; },
         "WRONGPASS invalid username-password pair or user is disabled.; redis: no Sentinel named another "
         "master \"sessions\": " +
             at + ": still names 127.0.0.1:" + std::to_string(g.master_port())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Options o = through(g, {sentinel});
        c.change(o);
        Client client(io.get_executor(), o);
        const auto began = Clock::now();
        auto pinged = run(io, client.ping());
        ASSERT_FALSE(pinged.has_value());
        EXPECT_EQ(pinged.error().message(), c.error);
        EXPECT_LT(Clock::now() - began, o.connect_timeout + o.read_timeout);
        for (const char* secret : {kPassword, kSentinelPassword, "wrong-canary-77aa"})
            EXPECT_EQ(pinged.error().detailed().find(secret), std::string::npos) << secret;
        EXPECT_EQ(client.stats().open, 0u);
    }

    // A Sentinel that names a replica as the master (it watches the replica by that name here) is
    // not believed: the server must say it is the master.
    ASSERT_EQ(g.sentinel(sentinel, {"SENTINEL", "MONITOR", "replica-named", "127.0.0.1",
                                    std::to_string(g.replica_port()), "1"}),
              "OK");
    Options o = through(g, {sentinel});
    o.master_name = "replica-named";
    Client client(io.get_executor(), o);
    auto got = run(io, client.get("sentinel-itest:k"));
    ASSERT_FALSE(got.has_value());
    const std::string replica = "127.0.0.1:" + std::to_string(g.replica_port());
    EXPECT_EQ(got.error().message(),
              "redis: " + replica +
                  ", named by the Sentinels as the master \"replica-named\", is not a "
                  "master; redis: no Sentinel named another master \"replica-named\": " +
                  at + ": still names " + replica);
}

TEST_F(RedisSentinel, ADemotedMasterIsLeftAndTheSentinelsAreAskedAgain) {
    RedisGroup g({.password = kPassword, .sentinel_password = kSentinelPassword});
    Client client(io.get_executor(), through(g, g.sentinel_ports()));
    ASSERT_EQ(answer(io, client, {"SET", "sentinel-itest:d", "one"}), "OK");
    ASSERT_EQ(client.stats().idle, 1u);

    // The master turns replica under the pooled connection, which Redis keeps open: the write on
    // it is refused, and that connection is not used again.
    swap_roles(g, g.master_port(), g.replica_port());
    EXPECT_EQ(answer(io, client, {"SET", "sentinel-itest:d", "two"}),
              "error: READONLY You can't write against a read only replica.");
    EXPECT_EQ(client.stats().open, 0u);

    // The next command asks the Sentinels and lands on the new master.
    EXPECT_EQ(answer(io, client, {"SET", "sentinel-itest:d", "three"}), "OK");
    EXPECT_EQ(g.server(g.replica_port(), {"GET", "sentinel-itest:d"}), "three");
    EXPECT_EQ(client.stats().dialed, 2u);

    // Now that master dies and the old one is made master again: the pooled connection is found
    // dead, the dead address refuses, and within the same command the Sentinels name the other.
    g.kill_server(g.replica_port());
    swap_roles(g, g.replica_port(), g.master_port(), /*from_alive=*/false);
    EXPECT_EQ(answer(io, client, {"SET", "sentinel-itest:d", "four"}), "OK");
    EXPECT_EQ(g.server(g.master_port(), {"GET", "sentinel-itest:d"}), "four");
    EXPECT_EQ(client.stats().dialed, 3u);
}

TEST_F(RedisSentinel, AFailoverByTheSentinelsIsFollowedByTheNextCommand) {
    RedisGroup g({.password = kPassword, .sentinel_password = "", .sentinels = 1, .quorum = 1});
    Client client(io.get_executor(), through(g, g.sentinel_ports()));
    ASSERT_EQ(answer(io, client, {"SET", "sentinel-itest:f", "before"}), "OK");
    const int sentinel = g.sentinel_ports().front();

    // A planned failover: the Sentinel promotes the replica, turns the old master into its replica
    // and drops that server's clients. The old address still answers, as a replica now.
    // Right after it found the replica the Sentinel may not find it good enough yet (NOGOODSLAVE).
    std::string ordered;
    ASSERT_TRUE(test::poll_until(
        [&] {
            return (ordered = g.sentinel(sentinel, {"SENTINEL", "FAILOVER", g.options().master_name})) ==
                   "OK";
        },
        30s))
        << ordered;
    ASSERT_TRUE(test::poll_until(
        [&] {
            return g.named_master_port(sentinel) == g.replica_port() &&
                   g.server(g.master_port(), {"ROLE"}).starts_with("slave");
        },
        30s))
        << "the Sentinel did not fail over";

    EXPECT_EQ(answer(io, client, {"SET", "sentinel-itest:f", "after"}), "OK");
    EXPECT_EQ(g.server(g.replica_port(), {"GET", "sentinel-itest:f"}), "after");
    auto got = run(io, client.get("sentinel-itest:f"));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, std::optional<std::string>("after"));
}

}  // namespace
}  // namespace brimvale::redis
