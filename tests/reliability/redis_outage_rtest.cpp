// Redis stalled (CLIENT PAUSE longer than the read time-out) and restarted under a running
// service. Web users (session cookie) are refused with 401 within the Redis time-outs rather
// than hanging; trusted callers (login header) never touch Redis and carry on; the service uses
// Redis again as soon as it is back, without a restart.

#include <atomic>
#include <mutex>
#include <vector>

#include "reliability/fault_support.hpp"

namespace brimvale::test::faults {
namespace {

// Redis bounds a cookie request may meet: a pool wait (4 s), a connect (5 s) with its AUTH, a
// read (3 s). The checks allow their sum and some slack for a loaded machine.
constexpr auto kCookieBound = 15s;

// One request's outcome. A request that got no answer at all keeps status 0 and carries its reason
// in error, so it can't pass a check for 200 or 401.
struct Timed {
    int status = 0;
    Clock::duration took{};
    std::string error;
};

// gtest builds a new fixture object for each test, so each gets its own service process, realm and
// session, while the Redis server they talk to outlives the service.
class RedisOutage : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = free_port();
        svc_ = start_service(port_);
        const std::string realm = uniqueId("realm");
        trusted_ = Caller{realm, ServiceSuite::role(2)};
        session_role_ = ServiceSuite::role(2);
        session_id_ = uniqueId("sess");
        realm_ = realm;
        // Has to come last: it builds the record from session_id_, realm_ and session_role_, which
        // are set just above.
        seed_session();
    }

    // Kept apart from SetUp because Restart needs the same session written again under the same
    // id, so that the old cookie becomes valid once more.
    void seed_session() {
        redis_set("SESSION:" + session_id_,
                  R"({"realm":")" + realm_ + R"(","status":"LoggedIn","roleid":")" + session_role_ + R"("})");
    }

    // The clock stops before the result is looked at, so refused and failed requests are timed
    // just like answered ones.
    Timed timed(const Headers& headers) {
        Timed t;
        const auto began = Clock::now();
        auto r = try_http_request(port_, "GET", "/api/watchlist/watchlist", headers);
        t.took = Clock::now() - began;
        if (r)
            t.status = r->status;
        else
            t.error = r.error();
        return t;
    }
    // The cookie holds nothing but the id; the realm and role behind it are in the seeded Redis
    // record.
    Timed with_cookie() { return timed({{"Cookie", "PHPSESSID=" + session_id_}}); }
    Timed with_header() { return timed(ServiceSuite::headerLogin(trusted_)); }

    int port_ = 0;
    std::unique_ptr<ServiceProcess> svc_;
    Caller trusted_;
    std::string realm_, session_role_, session_id_;
};

TEST_F(RedisOutage, PauseLongerThanTheReadTimeOut) {
    constexpr std::string_view check = "redis paused";
    // Both lengths outlast the 3 s read time-out: a command sent at the start of the 5000 ms pause
    // gives up about 2 s before Redis would answer it.
    const int pause_ms = by_mode(5000, 8000);
    const int cookie_clients = by_mode(4, 24);
    // Shows that both logins work beforehand, so a later 401 comes from the pause and not from a
    // bad session.
    ASSERT_EQ(with_cookie().status, 200);
    ASSERT_EQ(with_header().status, 200);
    status_figures(check, "before", svc_->pid());

    // Taken before the command is sent, so pause_end falls slightly before the real end of the
    // pause, never after it.
    const auto paused_at = Clock::now();
    ASSERT_EQ(shell(redis_cli("CLIENT PAUSE " + std::to_string(pause_ms) + " ALL") + " >/dev/null"), 0);
    const auto pause_end = paused_at + std::chrono::milliseconds(pause_ms);

    std::mutex mu;
    std::vector<Timed> cookie;
    Threads threads;
    for (int i = 0; i < cookie_clients; ++i) {
        // The request runs outside the lock, which covers the push_back alone; holding it longer
        // would send the cookie requests one by one instead of together.
        threads.spawn([&] {
            auto t = with_cookie();
            std::lock_guard lock(mu);
            cookie.push_back(t);
        });
    }
    // Sent one after another on this thread while the cookie requests wait. Stopping 500 ms early
    // keeps the last ones inside the pause.
    std::vector<Timed> header;
    while (Clock::now() < pause_end - 500ms) header.push_back(with_header());
    status_figures(check, "during", svc_->pid());
    // After the join no thread writes to cookie any more, so the loop below reads it without the
    // lock.
    threads.join();

    // A 200 here would mean the command waited out the whole pause instead of timing out.
    Clock::duration slowest{};
    for (const auto& t : cookie) {
        EXPECT_EQ(t.status, 401) << t.error;
        EXPECT_LT(t.took, kCookieBound);
        slowest = std::max(slowest, t.took);
    }
    Clock::duration slowest_header{};
    for (const auto& t : header) {
        EXPECT_EQ(t.status, 200) << t.error;
        // Below the 3 s read time-out, so a request that sat through one would fail here even if
        // it still ended in 200.
        EXPECT_LT(t.took, 2500ms) << "a header login waited on Redis";
        slowest_header = std::max(slowest_header, t.took);
    }
    figure(check, "pause", std::to_string(pause_ms) + " ms");
    figure(check, "cookie requests answered 401", std::to_string(cookie.size()));
    figure(check, "slowest cookie 401", std::to_string(ms(slowest)) + " ms");
    figure(check, "header requests during the pause (all 200)", std::to_string(header.size()));
    figure(check, "slowest header request", std::to_string(ms(slowest_header)) + " ms");

    // The 300 ms make up for pause_end being a little early.
    std::this_thread::sleep_until(pause_end + 300ms);
    // A single try with no retry: a service that needed one failed request to drop a stale
    // connection would fail here.
    const auto first = with_cookie();
    EXPECT_EQ(first.status, 200) << "first cookie request after the pause: " << first.error;
    figure(check, "first cookie request after the pause",
           std::to_string(first.status) + " in " + std::to_string(ms(first.took)) + " ms");
    ASSERT_TRUE(svc_->running());
    status_figures(check, "after", svc_->pid());
}

TEST_F(RedisOutage, Restart) {
    constexpr std::string_view check = "redis restarted";
    const int cycles = by_mode(1, 3);
    const auto down_for = by_mode(2s, 6s);
    ASSERT_EQ(with_cookie().status, 200);
    status_figures(check, "before", svc_->pid());

    for (int cycle = 1; cycle <= cycles; ++cycle) {
        const std::string n = std::to_string(cycle);
        // A fatal failure inside a helper returns from that helper alone; the wrapper ends the
        // test too, rather than measuring an outage that never began.
        ASSERT_NO_FATAL_FAILURE(redis_shutdown());
        const auto down_at = Clock::now();
        int cookie_refused = 0, header_ok = 0;
        Clock::duration slowest{};
        // Cookie and header requests take turns, so slow refusals also lower the number of header
        // requests made. The time is checked between pairs, and the last pair may run past
        // down_for.
        while (Clock::now() < down_at + down_for) {
            auto c = with_cookie();
            // The checks during the outage are EXPECTs, so a failed one still lets the loop reach
            // redis_start; an ASSERT would leave the test with Redis down.
            EXPECT_EQ(c.status, 401) << c.error;
            EXPECT_LT(c.took, kCookieBound);
            cookie_refused += c.status == 401;
            slowest = std::max(slowest, c.took);
            auto h = with_header();
            EXPECT_EQ(h.status, 200) << h.error;
            header_ok += h.status == 200;
        }
        status_figures(check, "cycle " + n + " while down", svc_->pid());
        figure(check, "cycle " + n + " cookie requests answered 401", std::to_string(cookie_refused));
        figure(check, "cycle " + n + " slowest cookie 401", std::to_string(ms(slowest)) + " ms");
        figure(check, "cycle " + n + " header requests answered 200", std::to_string(header_ok));

        ASSERT_NO_FATAL_FAILURE(redis_start());
        seed_session();  // the restarted server keeps nothing
        // Started after the seeding, so the recovery figure covers the first cookie request and
        // not the start of Redis or the writing of the session.
        const auto back_at = Clock::now();
        const auto first = with_cookie();
        EXPECT_EQ(first.status, 200) << "first cookie request after the restart: " << first.error;
        figure(check, "cycle " + n + " recovery (Redis back to first cookie 200)",
               std::to_string(ms(Clock::now() - back_at)) + " ms");
    }
    // The same process has been running since SetUp, so the 200s after each cycle were reached
    // without restarting it.
    ASSERT_TRUE(svc_->running());
    status_figures(check, "after", svc_->pid());
}

}  // namespace
}  // namespace brimvale::test::faults
