// PostgreSQL going away under a running service: restarted in the middle of a write load, and
// every backend of the service terminated at once. The service must come back by itself, answer
// the outage with errors rather than dropped connections, and store every create it acknowledged
// exactly once.

#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include "reliability/fault_support.hpp"

namespace brimvale::test::faults {
namespace {

// Two tests take the database away from a running service and judge it by what its callers see. In
// the first, CreateLoad threads post entries during the restarts and record each exchange as an
// Answer, with times taken just before and after the call. The load has to end before the checks,
// which use those times to assign answers to outages and then match acknowledged ids against the
// stored rows. The second fills the connection pools with bursts of health checks, terminates the
// backends and counts failures among requests sent one after another.
struct Answer {
    std::string description;
    int status = 0;  // 0: no HTTP answer at all
    std::string id;
    std::string error;
    Clock::time_point sent, done;
};

// Clients that POST text entries back to back, each with a description of its own, recording
// every answer.
class CreateLoad {
public:
    // The threads start in the constructor body, when every member they use has already been
    // initialized.
    CreateLoad(int port, const Caller& caller, std::string watchlist, int clients)
        : port_(port), headers_(ServiceSuite::headerLogin(caller)), watchlist_(std::move(watchlist)) {
        for (int k = 0; k < clients; ++k) threads_.emplace_back([this, k] { run(k); });
    }
    ~CreateLoad() { stop(); }

    // A request in flight is allowed to finish and is recorded, since the flag is read only
    // between requests. Joining first makes the copy complete. A second call, such as the
    // destructor's, finds nothing joinable and just copies again.
    std::vector<Answer> stop() {
        stopping_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        std::lock_guard lock(mu_);
        return answers_;
    }

private:
    void run(int client) {
        const std::string target = "/api/watchlist/entry/" + watchlist_;
        for (int seq = 0; !stopping_; ++seq) {
            Answer a;
            // Client and sequence number are part of the text, so client 2's first request carries
            // c2-n0. Distinct descriptions are what later let a row be traced to one request and a
            // double insert be noticed.
            a.description = uniqueId("load-c" + std::to_string(client) + "-n" + std::to_string(seq));
            const std::string body =
                R"({"description":")" + a.description + R"(","entry":")" + a.description + "\"}";
            a.sent = Clock::now();
            auto r = try_http_request(port_, "POST", target, headers_, body);
            a.done = Clock::now();
            if (r) {
                a.status = r->status;
                if (r->status == 200)
                    a.id = json_string(r->body, "watchlist_entry_id");
                else
                    a.error = r->body;
            } else {
                a.error = r.error();
            }
            // The lock is taken only after the request has ended, so clients do not hold each
            // other up and requests really overlap.
            std::lock_guard lock(mu_);
            answers_.push_back(std::move(a));
        }
    }

    int port_;
    Headers headers_;
    std::string watchlist_;
    // Atomic because the client threads read it without holding mu_, which guards only answers_.
    std::atomic<bool> stopping_{false};
    std::mutex mu_;
    std::vector<Answer> answers_;
    std::vector<std::thread> threads_;
};

TEST(DbOutage, RestartUnderWriteLoadKeepsEveryAcknowledgedCreateOnce) {
    constexpr std::string_view check = "pg restart under write load";
    const int clients = by_mode(4, 8);
    const int restarts = by_mode(1, 3);
    const auto warmup = by_mode(2s, 4s);
    // Has to stay above the 2 s that the tail check skips after the last restart, or that check
    // would have no answers to look at. With 4 s, about the last 2 s of load are covered.
    const auto after_each = by_mode(4s, 8s);
    // Serves both as the service's connection limit and as the bound on failures once the server
    // is back.
    const int max_conns = 8;

    const int port = free_port();
    auto svc = start_service(port, {{"DUNMERE_DB_MAX_CONNS", std::to_string(max_conns)}});
    const std::string realm = uniqueId("realm");
    const Caller writer{realm, ServiceSuite::role(3)};
    const std::string wl = ServiceSuite::insertWatchlist(realm, "restart-load");
    status_figures(check, "before", svc->pid());

    std::vector<std::pair<Clock::time_point, Clock::time_point>> outages;  // restart began, server back
    std::vector<Answer> answers;
    {
        CreateLoad load(port, writer, wl, clients);
        std::this_thread::sleep_for(warmup);
        for (int i = 0; i < restarts; ++i) {
            const auto began = Clock::now();
            pg_restart_fast();
            outages.emplace_back(began, Clock::now());
            status_figures(check, "after restart " + std::to_string(i + 1), svc->pid());
            std::this_thread::sleep_for(after_each);
        }
        answers = load.stop();
    }
    // The checks below call front() and back() on this vector, which needs at least one element.
    ASSERT_FALSE(outages.empty());
    ASSERT_TRUE(svc->running()) << "the service ended during the outage";
    status_figures(check, "after", svc->pid());

    // Every request gets an HTTP answer: 200, or the database error while the server is away.
    std::map<int, int> by_status;
    for (const auto& a : answers) {
        // Requests without any HTTP answer are counted too, under status 0, and fail the next
        // expectation.
        ++by_status[a.status];
        EXPECT_TRUE(a.status == 200 || a.status == 500) << a.status << " " << a.error;
        if (a.status == 500) {
            EXPECT_NE(a.error.find("\"code\":11031"), std::string::npos) << a.error;
        }
    }
    figure(check, "requests", std::to_string(answers.size()));
    for (const auto& [status, n] : by_status)
        figure(check, "answers " + std::to_string(status), std::to_string(n));

    for (std::size_t i = 0; i < outages.size(); ++i) {
        const auto [began, back] = outages[i];
        // A window runs from the start of one restart to the start of the next, and the last one
        // is open-ended. A request still in flight when the next restart begins counts in both
        // windows.
        const auto window_end = i + 1 < outages.size() ? outages[i + 1].first : Clock::time_point::max();
        int failed = 0, failed_after_back = 0;
        std::optional<Clock::time_point> first_ok_after_back;
        for (const auto& a : answers) {
            if (a.done < began || a.sent >= window_end) continue;
            if (a.status != 200) {
                ++failed;
                if (a.sent >= back) ++failed_after_back;
            } else if (a.sent >= back && (!first_ok_after_back || a.done < *first_ok_after_back)) {
                // Keeps the earliest finish rather than the first one met, because clients append
                // under the lock in whatever order they get it, not strictly by finishing time.
                first_ok_after_back = a.done;
            }
        }
        const std::string n = std::to_string(i + 1);
        figure(check, "restart " + n + " took", std::to_string(ms(back - began)) + " ms");
        figure(check, "restart " + n + " failed requests", std::to_string(failed));
        figure(check, "restart " + n + " failed requests after the server was back",
               std::to_string(failed_after_back));
        // Stops the test here, since the optional is dereferenced just below.
        ASSERT_TRUE(first_ok_after_back) << "no request succeeded after restart " << n;
        figure(check, "restart " + n + " recovery (server back to first success)",
               std::to_string(ms(*first_ok_after_back - back)) + " ms");
        // Dead pooled connections are found before use, so a request sent once the server is back
        // fails only by bad luck with a connection dropped in that instant: at most one per slot.
        EXPECT_LE(failed_after_back, max_conns) << "restart " << n;
    }
    for (const auto& a : answers) {
        if (a.done < outages.front().first) {
            EXPECT_EQ(a.status, 200) << "before any restart: " << a.error;
        }
        // The tail of the load, well after the last restart, all succeeded.
        if (a.sent > outages.back().second + 2s) {
            EXPECT_EQ(a.status, 200) << "after recovery: " << a.error;
        }
    }

    // Every acknowledged create is stored, with its own description, and nothing twice.
    std::map<std::string, std::string> stored;  // id -> description
    // Counted by description because the map above is keyed by id: one create inserted twice under
    // two ids would look like two ordinary rows there, but gives a count of 2 here.
    std::map<std::string, int> copies;          // description -> rows
    for (const auto& row : sql_rows("SELECT watchlist_entry_id, description FROM \"watchlist_entries\" "
                                    "WHERE watchlist_id = " +
                                    sql_literal(wl))) {
        stored[row[0]] = row[1];
        ++copies[row[1]];
    }
    int acknowledged = 0;
    std::set<std::string> acked_ids;
    for (const auto& a : answers) {
        if (a.status != 200) continue;
        ++acknowledged;
        ASSERT_FALSE(a.id.empty()) << "answer without an id for " << a.description;
        EXPECT_TRUE(acked_ids.insert(a.id).second) << "id acknowledged twice: " << a.id;
        auto it = stored.find(a.id);
        ASSERT_NE(it, stored.end()) << "acknowledged create lost: " << a.description;
        EXPECT_EQ(it->second, a.description);
    }
    // Covers unacknowledged rows as well: a create whose answer was an error may be stored, but
    // not twice.
    for (const auto& [description, n] : copies) EXPECT_EQ(n, 1) << description << " stored " << n << " times";
    figure(check, "acknowledged creates", std::to_string(acknowledged));
    figure(check, "rows stored", std::to_string(stored.size()));
    // Reported without a bound, as a commit can succeed while its answer is lost. With 1003 rows
    // and 1000 acknowledged creates this shows 3.
    figure(check, "stored without acknowledgement (failed mid-commit)",
           std::to_string(stored.size() - static_cast<std::size_t>(acknowledged)));
}

TEST(DbOutage, TerminatedBackendsCostAtMostOneFailedRequestPerPooledConnection) {
    constexpr std::string_view check = "pg backends terminated";
    const int max_conns = 4;
    const int rounds = by_mode(1, 5);
    const int port = free_port();
    auto svc = start_service(
        port, {{"DUNMERE_DB_MAX_CONNS", std::to_string(max_conns)}, {"DUNMERE_WORKER_THREADS", "2"}});
    const Caller caller{uniqueId("realm"), ServiceSuite::role(1)};
    const Headers headers = ServiceSuite::headerLogin(caller);
    status_figures(check, "before", svc->pid());

    // Gives 0 when no HTTP answer came, which counts as a failure below and also breaks the rule
    // that only 200 or 500 may occur.
    auto health = [&] {
        auto r = try_http_request(port, "GET", "/api/watchlist/health", headers);
        return r ? r->status : 0;
    };
    for (int round = 1; round <= rounds; ++round) {
        // Concurrent requests make every worker open its whole share of connections.
        for (int burst = 0; burst < 3; ++burst) {
            std::vector<std::thread> burst_threads;
            for (int i = 0; i < 2 * max_conns; ++i) burst_threads.emplace_back([&] { (void)health(); });
            for (auto& t : burst_threads) t.join();
        }
        const int open = service_backends();
        EXPECT_GE(open, 2) << "the pools did not open several connections";
        EXPECT_LE(open, max_conns);

        // The aggregate calls pg_terminate_backend for each matching row and returns a single
        // number.
        sql_exec("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE usename = " +
                 sql_literal(services().pg_user));
        // Termination only signals the backends, so the test waits until they are gone; otherwise
        // the next requests could still be served over old connections.
        ASSERT_TRUE(wait_for([] { return service_backends() == 0; }, 10s)) << "backends did not end";
        if (round == 1) status_figures(check, "during", svc->pid());

        int failed = 0;
        std::vector<int> statuses;
        // With four connections this sends 12 requests in sequence. Up to 4 may fail, and the last
        // 4, indices 8 to 11, must all succeed, so failures may not linger to the end.
        for (int i = 0; i < 2 * max_conns + 4; ++i) statuses.push_back(health());
        for (int s : statuses) failed += s != 200;
        const std::string n = std::to_string(round);
        figure(check, "round " + n + " connections terminated", std::to_string(open));
        figure(check, "round " + n + " failed requests afterwards", std::to_string(failed));
        EXPECT_LE(failed, max_conns) << "round " << n;
        for (std::size_t i = statuses.size() - 4; i < statuses.size(); ++i)
            EXPECT_EQ(statuses[i], 200) << "round " << n;
        for (int s : statuses) EXPECT_TRUE(s == 200 || s == 500) << "no HTTP answer (status " << s << ")";
    }
    ASSERT_TRUE(svc->running());
    status_figures(check, "after", svc->pid());
}

}  // namespace
}  // namespace brimvale::test::faults
