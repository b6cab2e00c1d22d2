// The session store under Sentinel: a Redis master, its replica and three Sentinels on loopback,
// the service configured with the Sentinels only (its plain Redis address leads nowhere), web users
// (session cookies written to the master and replicated) asking all the while. The master is
// killed; the Sentinels fail over by themselves. Web users are answered 401 until the service
// finds the new master, which it must do within 3 s of the Sentinels' switch, with no failure
// afterwards and no restart. The full version then brings the old master back (the Sentinels make
// it a replica) and fails over a second time, back to it.

#include <hiredis/hiredis.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "reliability/fault_support.hpp"
#include "support/redis_group.hpp"

namespace brimvale::test::faults {
namespace {

constexpr std::string_view check = "redis sentinel";
constexpr auto kServedAgainTarget = 3s;  // from the Sentinels' switch to the first cookie answered 200

struct Answer {
    Clock::time_point sent, done;
    int status = 0;  // 0: no HTTP answer
    std::string error;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
std::string secs(Clock::duration d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f s", seconds(d));
    return buf;
}

std::string random_secret() {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device rd;
    std::string s;
    for (int i = 0; i < 24; ++i) s += alphabet[rd() % (sizeof alphabet - 1)];
    return s;
}

// Listens on every Sentinel for "+switch-master" and keeps the earliest time it was announced for
// each new master. Each Sentinel announces it once it knows; the first is the one that made the
// switch. The subscriptions block without a time-out (a time-out would end them, and a switch
// announced while one is set up again could be missed); stop() shuts their sockets to end them.
class SwitchWatch {
public:
    SwitchWatch(const std::vector<int>& ports, const std::string& password) {
        for (int port : ports) {
            redisContext* c = redisConnect("127.0.0.1", port);
            if (c == nullptr || c->err != 0) {
                redisFree(c);
                ADD_FAILURE() << "cannot subscribe to the Sentinel on " << port;
                continue;
            }
            if (!password.empty()) freeReplyObject(redisCommand(c, "AUTH %s", password.c_str()));
            // The confirmation arrives before any message: once it is read, nothing is missed.
            freeReplyObject(redisCommand(c, "SUBSCRIBE +switch-master"));
            contexts_.push_back(c);
            threads_.spawn([this, c] { listen(c); });
        }
    }
    ~SwitchWatch() { stop(); }
    void stop() {
        for (redisContext* c : contexts_) ::shutdown(c->fd, SHUT_RDWR);
        threads_.join();
        for (redisContext* c : contexts_) redisFree(c);
        contexts_.clear();
    }
    // When the Sentinels announced a switch to the server on `port`, once one did.
    std::optional<Clock::time_point> switched_to(int port) {
        std::lock_guard lock(mu_);
        auto it = first_.find(port);
        if (it == first_.end()) return std::nullopt;
        return it->second;
    }

private:
    void listen(redisContext* c) {
        void* r = nullptr;
        while (redisGetReply(c, &r) == REDIS_OK) {
            const auto now = Clock::now();
            auto* reply = static_cast<redisReply*>(r);
            // ["message", "+switch-master", "<name> <old-ip> <old-port> <new-ip> <new-port>"]
            if (reply->type == REDIS_REPLY_ARRAY && reply->elements == 3 &&
                reply->element[2]->str != nullptr) {
                const std::string text(reply->element[2]->str, reply->element[2]->len);
                const int to = std::atoi(text.substr(text.rfind(' ') + 1).c_str());
                std::lock_guard lock(mu_);
                if (!first_.contains(to) || now < first_[to]) first_[to] = now;
            }
            freeReplyObject(reply);
        }
    }

    std::mutex mu_;
    std::map<int, Clock::time_point> first_;
    std::vector<redisContext*> contexts_;
    Threads threads_;
};

class RedisSentinelFailover : public ::testing::Test {
protected:
    // The load stops however the test ends.
    void TearDown() override { stop_load(); }

    // Cookie requests from `clients` threads until stopped, each answer kept.
    void start_load(int clients) {
        for (int k = 0; k < clients; ++k) {
            load_.spawn([this, k] {
                const Headers cookie{{"Cookie", "PHPSESSID=" + sessions_[k % sessions_.size()]}};
                while (!stop_load_) {
                    Answer a;
                    a.sent = Clock::now();
                    auto r = try_http_request(port_, "GET", "/api/watchlist/watchlist", cookie);
                    a.done = Clock::now();
                    if (r) {
                        a.status = r->status;
                        if (a.status != 200) a.error = r->body.substr(0, 200);
                    } else {
                        a.error = r.error();
                    }
                    const bool ok = a.status == 200;
                    {
                        std::lock_guard lock(mu_);
                        answers_.push_back(std::move(a));
                    }
                    // A logged-out web user does not hammer the page.
                    std::this_thread::sleep_for(ok ? 10ms : 50ms);
                }
            });
        }
    }
    void stop_load() {
        stop_load_ = true;
        load_.join();
    }

    // Writes the sessions to the master and waits until the replica has them.
    void write_sessions(RedisGroup& g, int master, int count) {
        const std::string realm = uniqueId("realm"), role = ServiceSuite::role(2);
        for (int i = 0; i < count; ++i) {
            sessions_.push_back(uniqueId("sess"));
            ASSERT_EQ(g.server(master, {"SET", "SESSION:" + sessions_.back(),
                                        R"({"realm":")" + realm + R"(","status":"LoggedIn","roleid":")" +
                                            role + R"("})"}),
                      "OK");
        }
        ASSERT_EQ(g.server(master, {"WAIT", "1", "5000"}), "1") << "the replica did not take the sessions";
    }

    // One failover: the master killed under the load, the Sentinels left to switch; figures and
    // targets for the answers around it.
    void fail_over(RedisGroup& g, SwitchWatch& watch, int master, int replica, const std::string& n) {
        std::this_thread::sleep_for(by_mode(2s, 4s));
        const auto killed_at = Clock::now();
        g.kill_server(master);
        std::optional<Clock::time_point> switched;
        wait_for([&] { return (switched = watch.switched_to(replica)).has_value(); }, 60s);
        if (!switched) {
            ADD_FAILURE() << "failover " << n << ": the Sentinels did not switch to " << replica;
            return;
        }
        std::this_thread::sleep_for(by_mode(4s, 10s));

        std::vector<Answer> answers;
        {
            std::lock_guard lock(mu_);
            answers = answers_;
        }
        std::erase_if(answers, [&](const Answer& a) { return a.done < window_start_; });
        std::sort(answers.begin(), answers.end(),
                  [](const Answer& a, const Answer& b) { return a.sent < b.sent; });
        const std::string p = "failover " + n + " ";
        figure(check, p + "kill to the Sentinels' switch (+switch-master)", secs(*switched - killed_at));

        std::optional<Clock::time_point> last_ok_before, served_again;
        for (const auto& a : answers) {
            if (a.status == 200 && a.done <= killed_at) last_ok_before = a.done;
            if (a.status == 200 && a.sent >= killed_at && !served_again) served_again = a.done;
        }
        EXPECT_TRUE(last_ok_before.has_value()) << p << "no cookie request succeeded before the kill";
        int refused = 0, other = 0, after_bad = 0, after = 0, after_switch_bad = 0;
        std::string sample;
        for (const auto& a : answers) {
            if (a.status == 401) ++refused;
            if (a.status != 200 && a.status != 401) {
                ++other;
                if (sample.empty()) sample = std::to_string(a.status) + " " + a.error;
            }
            if (a.sent >= *switched && a.status != 200) ++after_switch_bad;
            if (served_again && a.sent >= *served_again) {
                ++after;
                if (a.status != 200) ++after_bad;
            }
        }
        figure(check, p + "cookie requests answered 401 around the failover", std::to_string(refused));
        figure(check, p + "other failures (not 401)",
               std::to_string(other) + (sample.empty() ? "" : ": " + sample));
        EXPECT_EQ(other, 0) << p << "a web user was answered otherwise than 200 or 401: " << sample;
        if (!served_again) {
            ADD_FAILURE() << p << "no cookie request succeeded after the kill";
            return;
        }
        if (last_ok_before)
            figure(check, p + "seconds of 401 (last 200 before the kill to first 200 after)",
                   secs(*served_again - *last_ok_before));
        figure(check, p + "served again after the kill", secs(*served_again - killed_at));
        const auto since_switch = *served_again - *switched;
        figure(check, p + "served again after the Sentinels' switch",
               since_switch < 0s ? "before it (" + secs(-since_switch) + " earlier)" : secs(since_switch));
        EXPECT_LE(since_switch, kServedAgainTarget) << p << "web users served again within 3 s of the switch";
        figure(check, p + "requests that started after the switch and failed",
               std::to_string(after_switch_bad));
        figure(check, p + "requests after served again",
               std::to_string(after) + ", " + std::to_string(after_bad) + " failed");
        EXPECT_EQ(after_bad, 0) << p << "no failure once web users are served again";
        EXPECT_GT(after, 0) << p << "requests after the switch";
        window_start_ = Clock::now();
    }

    int port_ = 0;
    std::vector<std::string> sessions_;
    std::mutex mu_;
    std::vector<Answer> answers_;
    std::atomic<bool> stop_load_{false};
    Threads load_;
    Clock::time_point window_start_{};
    std::unique_ptr<ServiceProcess> svc_;
};

TEST_F(RedisSentinelFailover, WebUsersAreServedAgainSoonAfterTheSentinelsFailOver) {
    RedisGroup g({.master_name = "sessions",
                  .password = random_secret(),
                  .sentinel_password = random_secret(),
                  .sentinels = 3,
                  .quorum = 2,
                  .down_after_ms = 1000});
    ASSERT_NO_FATAL_FAILURE(write_sessions(g, g.master_port(), 8));

    port_ = free_port();
    const std::string sentinel_password = g.options().sentinel_password;
    svc_ = start_service(port_, {{"DUNMERE_REDIS_SENTINELS", g.sentinel_list()},
                                 {"DUNMERE_REDIS_MASTER_NAME", g.options().master_name},
                                 {"DUNMERE_REDIS_SENTINEL_PASS", sentinel_password},
                                 {"DUNMERE_REDIS_SERVICE_PASS", g.options().password},
                                 // Nothing listens there: every session comes through the Sentinels.
                                 {"DUNMERE_REDIS_SERVICE_HOST", "127.0.0.1"},
                                 {"DUNMERE_REDIS_SERVICE_PORT", std::to_string(free_port())}});
    const pid_t pid = svc_->pid();
    status_figures(check, "before", pid);

    SwitchWatch watch(g.sentinel_ports(), sentinel_password);
    const int clients = by_mode(4, 8);
    figure(check, "cookie clients", std::to_string(clients));
    window_start_ = Clock::now();
    start_load(clients);

    fail_over(g, watch, g.master_port(), g.replica_port(), "1");
    if (full_run() && !HasFailure()) {
        // The old master comes back empty, as a master; the Sentinels make it a replica of the new
        // one, and it takes the sessions from there. Then the new master dies in turn.
        g.restart_server(g.master_port());
        const bool synced = poll_until(
            [&] {
                return g.server(g.master_port(), {"INFO", "replication"}).find("master_link_status:up") !=
                       std::string::npos;
            },
            60s);
        ASSERT_TRUE(synced) << "the Sentinels did not make the old master a replica";
        ASSERT_EQ(g.server(g.replica_port(), {"WAIT", "1", "5000"}), "1");
        figure(check, "old master back as a replica", "yes");
        fail_over(g, watch, g.replica_port(), g.master_port(), "2");
    }
    stop_load();
    watch.stop();

    status_figures(check, "after", pid);
    std::size_t total = 0;
    {
        std::lock_guard lock(mu_);
        total = answers_.size();
    }
    figure(check, "cookie requests", std::to_string(total));
    ASSERT_TRUE(svc_->running()) << "the service ended";
    EXPECT_EQ(svc_->pid(), pid);
    EXPECT_EQ(svc_->stop(SIGINT), 0);
    const std::string err = svc_->err();
    EXPECT_EQ(err.find(sentinel_password), std::string::npos) << "the Sentinel password was logged";
    EXPECT_EQ(svc_->out().find(sentinel_password), std::string::npos) << "the Sentinel password was printed";
    EXPECT_NE(err.find("named by the Sentinels"), std::string::npos) << "service stderr: " << err;
}

}  // namespace
}  // namespace brimvale::test::faults
