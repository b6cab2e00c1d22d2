// A refused caller learns nothing from the cost of its refusal: asking for another realm's
// watchlist that holds megabytes of images takes as long, and costs the service as much memory,
// as asking for an id that does not exist. Against the real binary and servers of the check's own.
//
// - the entry list, the header list and one image of a watchlist of another realm holding 16 MiB:
//   the median of 20 refusals at most 1.5 times the median for a missing id;
// - a level-0 caller listing its own realm's large watchlist (answered with the empty list) costs
//   what a missing id costs too;
// - eight refused reads of a watchlist of 32 MiB at once add at most 8 MiB to the service's peak.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "reliability/fault_support.hpp"

namespace brimvale::test::faults {
namespace {

constexpr long kMiB = 1024;  // in kB, as /proc reports sizes
constexpr int kImageBytes = 1 << 20;

long status_kb(pid_t pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

long median(std::vector<long> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

class Refusal : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The images are loaded by statements of megabytes: the log would hold them twice over.
        sql_exec("ALTER SYSTEM SET log_statement = 'none'");
        sql_exec("SELECT pg_reload_conf()");
    }

    void SetUp() override {
        port_ = free_port();
        svc_ = start_service(port_, {{"DUNMERE_DB_MAX_CONNS", "8"}});
        owner_ = uniqueId("owner-realm");
        prober_ = ServiceSuite::caller(uniqueId("prober-realm"), 3);
        for (int i = 0; i < 4; ++i) ASSERT_EQ(call("GET", "/api/watchlist/health", prober_).status, 200);
    }
    void TearDown() override {
        if (svc_) {
            EXPECT_EQ(svc_->stop(SIGINT, 15s), 0) << svc_->err();
        }
    }

    // A facial watchlist of the owner's realm with `entries` entries of one 1 MiB image each.
    std::string largeWatchlist(int entries) {
        const std::string wl = ServiceSuite::insertWatchlist(owner_, "large");
        sql_exec(fmt::format(
            "INSERT INTO \"watchlist_entries\" (watchlist_entry_id, watchlist_id, description, entry) "
            "SELECT {} || g, {}, 'large', ARRAY[decode(repeat(md5(g::text), {}), 'hex')] "
            "FROM generate_series(1, {}) g",
            sql_literal(wl + "-e"), sql_literal(wl), kImageBytes / 16, entries));
        return wl;
    }

    HttpResponse call(const std::string& method, const std::string& target, const Caller& who) {
        return http_request(port_, method, target, ServiceSuite::headerLogin(who), "");
    }

    // Microseconds one request takes, its answer checked.
    long timed(const std::string& target, const Caller& who, int want) {
        const auto t0 = Clock::now();
        auto r = call("GET", target, who);
        const long us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
        EXPECT_EQ(r.status, want) << target << ": " << r.body.substr(0, 300);
        return us;
    }

    pid_t pid() const { return svc_->pid(); }

    int port_ = 0;
    std::unique_ptr<ServiceProcess> svc_;
    std::string owner_;
    Caller prober_;
};

TEST_F(Refusal, AnotherRealmsLargeWatchlistIsRefusedAsFastAsAMissingId) {
    const std::string check = "refusal timing";
    const std::string wl = largeWatchlist(16);
    const std::string missing = uniqueId("no-such-watchlist");
    const Caller ownLevel0 = ServiceSuite::caller(owner_, 0);
    struct Case {
        std::string name;
        std::string large, absent;
        Caller who;
        int status;
    };
    const std::vector<Case> cases = {
        {"entry list", "/api/watchlist/entry/" + wl + "?state=all",
         "/api/watchlist/entry/" + missing + "?state=all", prober_, 404},
        {"header list", "/api/watchlist/facial/entry/" + wl + "?state=all",
         "/api/watchlist/facial/entry/" + missing + "?state=all", prober_, 404},
        {"image", "/api/watchlist/facial/entry/" + wl + "/" + wl + "-e1/0",
         "/api/watchlist/facial/entry/" + missing + "/" + wl + "-e1/0", prober_, 404},
        // The owner's own level-0 caller gets the empty list: its own realm's rows cost it nothing.
        {"level-0 list", "/api/watchlist/entry/" + wl + "?state=all",
         "/api/watchlist/entry/" + missing + "?state=all", ownLevel0, 200},
    };
    constexpr int kRounds = 20;
    for (const Case& c : cases) {
        // Alternating, so that both see the same machine.
        std::vector<long> large, absent;
        for (int i = 0; i < kRounds; ++i) {
            large.push_back(timed(c.large, c.who, c.status));
            absent.push_back(timed(c.absent, c.who, c.status));
        }
        const long l = median(large), a = std::max(median(absent), 1L);
        figure(check, c.name,
               fmt::format("median {:.2f} ms for 16 MiB of another realm, {:.2f} ms for a missing id "
                           "(ratio {:.2f}, bound 1.5)",
                           l / 1000.0, a / 1000.0, static_cast<double>(l) / static_cast<double>(a)));
        EXPECT_LE(l * 2, a * 3) << c.name;
    }
    // The owner still reads its watchlist whole: the refusals above were not for want of data.
    auto own =
        call("GET", "/api/watchlist/facial/entry/" + wl + "?state=all", ServiceSuite::caller(owner_, 1));
    EXPECT_EQ(own.status, 200);
    EXPECT_NE(own.body.find(wl + "-e16"), std::string::npos);
}

TEST_F(Refusal, ConcurrentRefusedReadsOfALargeWatchlistAddLittleMemory) {
    const std::string check = "refusal memory";
    const std::string wl = largeWatchlist(32);
    std::this_thread::sleep_for(300ms);
    const long idle = status_kb(pid(), "VmRSS:");
    std::ofstream("/proc/" + std::to_string(pid()) + "/clear_refs") << "5";
    std::atomic<int> refused{0};
    {
        Threads readers;
        for (int i = 0; i < 8; ++i)
            readers.spawn([&] {
                auto r = call("GET", "/api/watchlist/entry/" + wl + "?state=all", prober_);
                if (r.status == 404) ++refused;
            });
    }
    const long peak = status_kb(pid(), "VmHWM:");
    figure(check, "eight refused reads of 32 MiB",
           fmt::format("{} of 8 refused; idle {} kB, peak {} kB, added {} kB (bound {} kB)", refused.load(),
                       idle, peak, peak - idle, 8 * kMiB));
    EXPECT_EQ(refused.load(), 8);
    EXPECT_LE(peak - idle, 8 * kMiB);
}

}  // namespace
}  // namespace brimvale::test::faults
