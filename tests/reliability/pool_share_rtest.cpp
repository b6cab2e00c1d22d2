// One realm polling for updates over a large image store, eight requests at a time (four in the
// short version): another realm's reads must all succeed and be served promptly (the database
// pool is shared per realm, not first come first served, and large answers are made in slices
// that leave the event loop to others), and once the load is over the service must give back the
// memory the large results took.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "reliability/fault_support.hpp"

namespace brimvale::test::faults {
namespace {

constexpr int kEntries = 12;
constexpr int kImagesPerEntry = 2;
constexpr int kImageBytes = 1 << 20;  // 12 entries x 2 images x 1 MiB = 24 MiB
// The load keeps both cores busy (eight polls of 24 MiB and their base64 answers): the other
// realm's reads share the processors with it, and must not wait for it. A realm that took the
// whole pool made them wait whole polls, seconds each; large results received and copied on the
// workers made them wait for the copying, hundreds of milliseconds.
constexpr long kP99LimitMs = 50;
constexpr long kIdleSlackKib = 10 * 1024;

// Random bytes made by the server itself: md5 text is hex, 16 bytes per row.
std::string random_image_sql() {
    return "(SELECT decode(string_agg(md5(random()::text || g::text), ''), 'hex') FROM generate_series(1, " +
           std::to_string(kImageBytes / 16) + ") g)";
}

long percentile(std::vector<long> values, double p) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

TEST(PoolShare, ARealmPollingLargeUpdatesLeavesOthersServedAndMemoryComesBack) {
    constexpr std::string_view check = "large updates polls";
    const auto load_for = by_mode(6s, 30s);
    // Eight polls at once keep two cores busy past the polls' own deadline whenever anything else
    // runs beside them; the short version inside the test run asks half of that.
    const int hot_clients = by_mode(4, 8);
    figure(check, "polling clients", std::to_string(hot_clients));

    const std::string hot_realm = uniqueId("hot-realm");
    const Caller hot{hot_realm, ServiceSuite::role(1)};
    const std::string hot_wl = ServiceSuite::insertWatchlist(hot_realm, "images", 0, 0, 2);
    for (int e = 0; e < kEntries; ++e) {
        std::string images = "ARRAY[";
        for (int i = 0; i < kImagesPerEntry; ++i) {
            if (i > 0) images += ',';
            images += random_image_sql();
        }
        sql_exec("INSERT INTO \"watchlist_entries\" (watchlist_id, description, entry) VALUES (" +
                 sql_literal(hot_wl) + ", 'face', " + images + "])");
    }
    ASSERT_EQ(sql_exec("SELECT sum(octet_length(image)) FROM \"watchlist_entries\", unnest(entry) image "
                       "WHERE watchlist_id = " +
                       sql_literal(hot_wl)),
              std::to_string(kEntries * kImagesPerEntry * kImageBytes));

    const std::string quiet_realm = uniqueId("quiet-realm");
    const Caller quiet{quiet_realm, ServiceSuite::role(1)};
    const std::string quiet_wl = ServiceSuite::insertWatchlist(quiet_realm, "plates");
    const std::string quiet_target = "/api/watchlist/watchlist/" + quiet_wl;

    const int port = free_port();
    auto svc = start_service(port);
    // Start-up settled: both realms served once, the pools' first connections open.
    ASSERT_EQ(http_request(port, "GET", quiet_target, ServiceSuite::headerLogin(quiet)).status, 200);
    ASSERT_EQ(http_request(port, "GET", "/api/watchlist/health", ServiceSuite::headerLogin(quiet)).status,
              200);
    std::this_thread::sleep_for(500ms);
    const ProcStatus start = status_figures(check, "start-up", svc->pid());

    std::atomic<bool> stop{false};
    std::mutex mu;
    // The polls ask for more than the machine can give at once: one that outlives its deadline
    // gets no answer, which is the service keeping its bounds. Any answer other than the full one
    // is a failure.
    int hot_answered = 0, hot_unanswered = 0, hot_wrong = 0;
    std::string hot_failure;
    long hot_peak_kib = 0;
    Threads threads;
    for (int k = 0; k < hot_clients; ++k) {
        threads.spawn([&] {
            while (!stop) {
                // The answer is counted and let go as it arrives (see fetch_counting).
                const CountedAnswer r = fetch_counting(port, "/api/watchlist/updates?ts=0", hot, "", 15s);
                std::lock_guard lock(mu);
                // A poll cut by its 10 s deadline (its body left unfinished) is not answered either.
                const bool cut_at_deadline = r.status == 200 && !r.complete && r.total_ms >= 9500;
                if (!r.error.empty() || r.status == 0 || cut_at_deadline) {
                    ++hot_unanswered;
                    continue;
                }
                // Every image of the realm comes back, base64 in the answer, and the answer is whole.
                if (r.status == 200 && r.complete &&
                    r.body_bytes > static_cast<std::size_t>(kEntries * kImagesPerEntry) * kImageBytes &&
                    r.last.ends_with(R"("error":""})")) {
                    ++hot_answered;
                    continue;
                }
                ++hot_wrong;
                if (hot_failure.empty())
                    hot_failure = std::to_string(r.status) + ", " + std::to_string(r.body_bytes) + " bytes" +
                                  (r.complete ? "" : " (cut)") + ", ending " + r.last;
            }
        });
    }

    // The other realm reads one watchlist, one request after another, while the load runs.
    std::vector<long> quiet_ms;
    int quiet_failed = 0;
    std::string quiet_failure;
    const auto began = Clock::now();
    while (Clock::now() < began + load_for) {
        const auto sent = Clock::now();
        auto r = try_http_request(port, "GET", quiet_target, ServiceSuite::headerLogin(quiet));
        quiet_ms.push_back(ms(Clock::now() - sent));
        if (!r || r->status != 200 || r->body.find(quiet_wl) == std::string::npos) {
            ++quiet_failed;
            if (quiet_failure.empty())
                quiet_failure = r ? std::to_string(r->status) + " " + r->body : r.error();
        }
        hot_peak_kib = std::max(hot_peak_kib, proc_status(svc->pid()).rss_kib);
        std::this_thread::sleep_until(sent + 20ms);
    }
    stop = true;
    threads.join();
    const auto load_ended = Clock::now();

    std::this_thread::sleep_until(load_ended + 5s);
    const ProcStatus idle = status_figures(check, "idle 5 s after", svc->pid());

    const long p50 = percentile(quiet_ms, 0.50), p99 = percentile(quiet_ms, 0.99);
    figure(check, "updates polls answered", std::to_string(hot_answered));
    figure(check, "updates polls unanswered at their deadline", std::to_string(hot_unanswered));
    figure(check, "updates polls answered otherwise", std::to_string(hot_wrong));
    figure(check, "other realm's reads", std::to_string(quiet_ms.size()));
    figure(check, "other realm's reads failed", std::to_string(quiet_failed));
    figure(check, "other realm's read p50", std::to_string(p50) + " ms");
    figure(check, "other realm's read p99",
           std::to_string(p99) + " ms (limit " + std::to_string(kP99LimitMs) + ")");
    figure(check, "other realm's read max",
           std::to_string(*std::max_element(quiet_ms.begin(), quiet_ms.end())) + " ms");
    figure(check, "peak VmRSS during the load", std::to_string(hot_peak_kib) + " kB");
    figure(
        check, "idle VmRSS above start-up",
        std::to_string(idle.rss_kib - start.rss_kib) + " kB (limit " + std::to_string(kIdleSlackKib) + ")");

    EXPECT_EQ(hot_wrong, 0) << hot_failure;
    EXPECT_EQ(quiet_failed, 0) << quiet_failure;
    EXPECT_LE(p99, kP99LimitMs);
    EXPECT_LE(idle.rss_kib - start.rss_kib, kIdleSlackKib);
    ASSERT_TRUE(svc->running());
}

}  // namespace
}  // namespace brimvale::test::faults
