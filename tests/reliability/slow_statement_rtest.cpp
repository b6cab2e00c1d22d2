// Statements held up by a table lock: one held past the write time-out loses its response (the
// connection closes around the time-out, not when the statement ends) while the pool and other
// routes carry on; on SIGINT, requests held briefly still complete before the process exits 0.

#include <atomic>
#include <mutex>
#include <vector>

#include "reliability/fault_support.hpp"

namespace brimvale::test::faults {
namespace {

// Both bounds on a lost request are built on this value: the connection must close no sooner than
// 9.5 s and in under 14 s.
constexpr auto kWriteTimeout = 10s;

// What one held request's thread saw. Each thread writes only its own element and the test reads
// them after join(), so no mutex is needed.
struct Lost {
    bool closed = false;
    std::string received;
    Clock::duration took{};
};

TEST(SlowStatement, HeldPastTheWriteTimeOutLosesItsResponseWhileOthersCarryOn) {
    constexpr std::string_view check = "statement past the write time-out";
    const int held_requests = by_mode(1, 3);
    // Must stay above the 14 s bound checked below, or a close caused by the statement ending
    // could pass for one caused by the time-out. 16 s leaves 2 s between them.
    const auto hold = by_mode(16s, 24s);
    const int port = free_port();
    auto svc = start_service(port);
    const std::string realm = uniqueId("realm");
    const Caller caller{realm, ServiceSuite::role(3)};
    const std::string wl = ServiceSuite::insertWatchlist(realm, "locked");
    const std::string target = "/api/watchlist/watchlist/" + wl;
    // With no lock held yet, the target has to answer 200, so the later silence can be put down to
    // the lock.
    ASSERT_EQ(http_request(port, "GET", target, ServiceSuite::headerLogin(caller)).status, 200);
    status_figures(check, "before", svc->pid());

    // Sized in full before any thread starts: the threads keep pointers to the elements, which
    // growth would invalidate.
    std::vector<Lost> lost(static_cast<std::size_t>(held_requests));
    // Declared outside the lock's scope, so when a failed ASSERT returns early the lock is
    // destroyed before the threads are.
    Threads threads;
    {
        TableLock lock("watchlist");
        const auto locked_at = Clock::now();
        for (auto& l : lost) {
            threads.spawn([&, out = &l] {
                RawClient client(port);
                const auto sent = Clock::now();
                // If sending fails, the defaults stay in place and closed == false fails the check
                // after the join.
                if (!client.send(request_head("GET", target, caller, {{"Connection", "close"}}))) return;
                // Waits 10 s beyond the hold, so a connection that closes late is still timed and
                // reported as late.
                out->closed = client.wait_closed(hold + 10s);
                out->took = Clock::now() - sent;
                out->received = client.received();
            });
        }
        ASSERT_TRUE(wait_for([&] { return service_backends(true) == held_requests; }, 10s))
            << "the requests did not reach the lock";

        // Routes that do not touch the locked table are served as usual meanwhile.
        int others = 0;
        bool sampled = false;
        // Counted from locked_at, which is read after the lock object exists, so the lock is held
        // for at least the whole of hold.
        while (Clock::now() < locked_at + hold) {
            for (const char* path : {"/api/watchlist/health", "/api/watchlist/types"}) {
                auto r = try_http_request(port, "GET", path, ServiceSuite::headerLogin(caller));
                ASSERT_TRUE(r) << path << ": " << r.error();
                EXPECT_EQ(r->status, 200) << path << ": " << r->body;
                ++others;
            }
            // One sample, taken about 11 s in, when the held requests should have been dropped but
            // their statements still wait.
            if (!sampled && Clock::now() > locked_at + kWriteTimeout + 1s) {
                status_figures(check, "during", svc->pid());
                sampled = true;
            }
            std::this_thread::sleep_for(250ms);
        }
        figure(check, "other requests answered while the lock was held", std::to_string(others));
        lock.release();
    }
    threads.join();

    for (const auto& l : lost) {
        EXPECT_TRUE(l.closed) << "the connection stayed open";
        EXPECT_EQ(l.received, "") << "an answer arrived after all";
        EXPECT_GE(l.took, kWriteTimeout - 500ms);
        // Well before the lock went away: the close comes from the time-out, not the statement.
        EXPECT_LT(l.took, kWriteTimeout + 4s);
        figure(check, "held request closed without an answer after", std::to_string(ms(l.took)) + " ms");
    }
    figure(check, "lock held", std::to_string(ms(hold)) + " ms");

    // The connections that ran the held statements come back to the pool in working order.
    for (int i = 0; i < 8; ++i) {
        auto r = try_http_request(port, "GET", target, ServiceSuite::headerLogin(caller));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status, 200) << r->body;
    }
    EXPECT_LE(service_backends(), 16);
    ASSERT_TRUE(svc->running());
    status_figures(check, "after", svc->pid());
}

// The signal goes out only after the requests are waiting on the lock, and the lock stays for
// hold_after_signal, so the service has to wait for them before it can exit.
TEST(SlowStatement, SigintLetsRequestsInFlightFinish) {
    constexpr std::string_view check = "SIGINT with requests in flight";
    const int in_flight = by_mode(4, 8);
    const auto hold_after_signal = by_mode(1500ms, 3000ms);  // within the 5 s shutdown deadline
    const int port = free_port();
    auto svc = start_service(port);
    const std::string realm = uniqueId("realm");
    const Caller caller{realm, ServiceSuite::role(3)};
    const std::string wl = ServiceSuite::insertWatchlist(realm, "stopping");
    const std::string target = "/api/watchlist/watchlist/" + wl;
    status_figures(check, "before", svc->pid());

    // Guards statuses while the request threads append; after join() it is read without the lock.
    std::mutex mu;
    std::vector<int> statuses;
    Threads threads;
    Clock::time_point signalled;
    {
        TableLock lock("watchlist");
        for (int i = 0; i < in_flight; ++i) {
            threads.spawn([&] {
                // This form returns a failure as a value, recorded as status 0, where http_request
                // would throw inside the thread.
                auto r = try_http_request(port, "GET", target, ServiceSuite::headerLogin(caller));
                std::lock_guard guard(mu);
                statuses.push_back(r ? r->status : 0);
            });
        }
        ASSERT_TRUE(wait_for([&] { return service_backends(true) == in_flight; }, 10s))
            << "the requests did not reach the lock";
        status_figures(check, "during", svc->pid());
        // Read before the signal is sent, so exit_after covers the hold as well as the shutdown.
        signalled = Clock::now();
        ASSERT_EQ(::kill(svc->pid(), SIGINT), 0);
        std::this_thread::sleep_for(hold_after_signal);
        EXPECT_TRUE(svc->running()) << "the service ended with requests in flight";
        lock.release();
    }
    // Longer than the bound checked below. If the process is still running after 15 s this gives
    // -1, which fails the exit status check.
    const int status = svc->wait_exit(15s);
    const auto exit_after = Clock::now() - signalled;
    threads.join();

    EXPECT_EQ(status, 0) << svc->err();
    // The time allowed is the hold plus 5 s, so 6.5 s for a hold of 1500 ms and 8 s for 3000 ms.
    EXPECT_LT(exit_after, hold_after_signal + 5s);
    ASSERT_EQ(statuses.size(), static_cast<std::size_t>(in_flight));
    int ok = 0;
    for (int s : statuses) {
        EXPECT_EQ(s, 200);
        ok += s == 200;
    }
    figure(check, "requests in flight at SIGINT", std::to_string(in_flight));
    figure(check, "of them answered 200", std::to_string(ok));
    figure(check, "lock released after SIGINT", std::to_string(ms(hold_after_signal)) + " ms");
    figure(check, "exit status", std::to_string(status));
    figure(check, "SIGINT to exit", std::to_string(ms(exit_after)) + " ms");
}

}  // namespace
}  // namespace brimvale::test::faults
