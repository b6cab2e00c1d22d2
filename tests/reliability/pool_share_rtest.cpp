// Large polls for updates over image stores, several at a time, against another realm's quick
// reads of one watchlist: the other realm's reads must all succeed and be served promptly (the
// database pool is shared by the fair-share rule, polls being lasting work that never takes the
// part of the pool quick requests need, and large answers are made in slices that leave the event
// loop to others), however many realms the polls come from, and once the load is over the service
// must give back the memory the large results took.
//
// - one realm polling from four clients (full: eight): reads p99 at most 50 ms, memory back;
// - two polls from each of four realms (short: one) against as many from one realm (4 s, full:
//   15 s): reads p99 at most 50 ms and at most 1.5 times the one-realm figure;
// - one realm polling in bursts of eight (short: four), then resting about a second, against a
//   tenant that reads every 1.1 to 1.5 s: no read over 100 ms.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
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

// Random bytes made by the server itself, different for every row `s` of the statement that
// uses it: md5 text is hex, 16 bytes per row.
std::string random_image_sql(int bytes, int salt) {
    return "(SELECT decode(string_agg(md5(random()::text || g::text || s::text || '" + std::to_string(salt) +
           "'), ''), 'hex') FROM generate_series(1, " + std::to_string(bytes / 16) + ") g)";
}

long percentile(std::vector<long> values, double p) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// A watchlist of `entries` entries of kImagesPerEntry random images in a new realm; its caller.
Caller image_realm(const std::string& name, int entries) {
    const std::string realm = uniqueId(name);
    const std::string wl = ServiceSuite::insertWatchlist(realm, "images", 0, 0, 2);
    std::string images = "ARRAY[";
    for (int i = 0; i < kImagesPerEntry; ++i) {
        if (i > 0) images += ',';
        images += random_image_sql(kImageBytes, i);
    }
    sql_exec("INSERT INTO \"watchlist_entries\" (watchlist_id, description, entry) SELECT " +
             sql_literal(wl) + ", 'face', " + images + "] FROM generate_series(1, " +
             std::to_string(entries) + ") s");
    return Caller{realm, ServiceSuite::role(1)};
}

// What the polling clients got.
struct Polls {
    int answered = 0, unanswered = 0, wrong = 0;
    std::string failure;
    // Every image of the realm comes back, base64 in the answer, and the answer is whole. A poll
    // that outlives its deadline gets no answer or a cut one, which is the service keeping its
    // bounds.
    void count(const CountedAnswer& r, std::size_t image_bytes) {
        const bool cut_at_deadline = r.status == 200 && !r.complete && r.total_ms >= 9500;
        if (!r.error.empty() || r.status == 0 || cut_at_deadline) {
            ++unanswered;
        } else if (r.status == 200 && r.complete && r.body_bytes > image_bytes &&
                   r.last.ends_with(R"("error":""})")) {
            ++answered;
        } else {
            ++wrong;
            if (failure.empty())
                failure = std::to_string(r.status) + ", " + std::to_string(r.body_bytes) + " bytes" +
                          (r.complete ? "" : " (cut)") + ", ending " + r.last;
        }
    }
};

// The quiet realm's reads of one watchlist.
struct Reads {
    std::vector<long> ms;
    int failed = 0;
    std::string failure;
    void read(int port, const std::string& target, const std::string& id, const Caller& who) {
        const auto sent = Clock::now();
        auto r = try_http_request(port, "GET", target, ServiceSuite::headerLogin(who));
        ms.push_back(ms_since(sent));
        if (!r || r->status != 200 || r->body.find(id) == std::string::npos) {
            ++failed;
            if (failure.empty()) failure = r ? std::to_string(r->status) + " " + r->body : r.error();
        }
    }
    static long ms_since(Clock::time_point t) { return static_cast<long>(faults::ms(Clock::now() - t)); }
};

// One client per poller, each polling back to back for `load_for`, while the quiet realm reads
// its watchlist every 20 ms.
void run_polls(int port, const std::vector<Caller>& pollers, std::size_t image_bytes, const Caller& quiet,
               const std::string& quiet_wl, Clock::duration load_for, Polls& polls, Reads& reads) {
    std::atomic<bool> stop{false};
    std::mutex mu;
    Threads threads;
    for (const Caller& who : pollers) {
        threads.spawn([&, who] {
            while (!stop) {
                // The answer is counted and let go as it arrives (see fetch_counting).
                const CountedAnswer r = fetch_counting(port, "/api/watchlist/updates?ts=0", who, "", 15s);
                std::lock_guard lock(mu);
                polls.count(r, image_bytes);
            }
        });
    }
    const std::string target = "/api/watchlist/watchlist/" + quiet_wl;
    const auto began = Clock::now();
    while (Clock::now() < began + load_for) {
        const auto sent = Clock::now();
        reads.read(port, target, quiet_wl, quiet);
        std::this_thread::sleep_until(sent + 20ms);
    }
    stop = true;
}

void read_figures(std::string_view check, const std::string& what, const Polls& polls, const Reads& reads) {
    figure(check, what + ": polls answered", std::to_string(polls.answered));
    figure(check, what + ": polls unanswered at their deadline", std::to_string(polls.unanswered));
    figure(check, what + ": polls answered otherwise", std::to_string(polls.wrong));
    figure(check, what + ": other realm's reads",
           std::to_string(reads.ms.size()) + ", failed " + std::to_string(reads.failed));
    figure(check, what + ": other realm's read p50 / p99 / max",
           std::to_string(percentile(reads.ms, 0.5)) + " / " + std::to_string(percentile(reads.ms, 0.99)) +
               " / " + std::to_string(percentile(reads.ms, 1.0)) + " ms");
}

TEST(PoolShare, ARealmPollingLargeUpdatesLeavesOthersServedAndMemoryComesBack) {
    constexpr std::string_view check = "large updates polls";
    const auto load_for = by_mode(6s, 30s);
    // Eight polls at once keep two cores busy past the polls' own deadline whenever anything else
    // runs beside them; the short version inside the test run asks half of that.
    const int hot_clients = by_mode(4, 8);
    figure(check, "polling clients", std::to_string(hot_clients));

    const Caller hot = image_realm("hot-realm", kEntries);
    ASSERT_EQ(sql_exec("SELECT sum(octet_length(image)) FROM \"watchlist_entries\" e JOIN \"watchlist\" w "
                       "USING (watchlist_id), unnest(e.entry) image WHERE w.realm_id = " +
                       sql_literal(hot.realm)),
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

    // The resident size is sampled while the load runs.
    std::atomic<bool> sampling{true};
    long hot_peak_kib = 0;
    std::thread sampler([&] {
        while (sampling) {
            hot_peak_kib = std::max(hot_peak_kib, proc_status(svc->pid()).rss_kib);
            std::this_thread::sleep_for(20ms);
        }
    });
    Polls polls;
    Reads reads;
    run_polls(port, std::vector<Caller>(hot_clients, hot),
              static_cast<std::size_t>(kEntries * kImagesPerEntry) * kImageBytes, quiet, quiet_wl, load_for,
              polls, reads);
    sampling = false;
    sampler.join();
    const auto load_ended = Clock::now();

    std::this_thread::sleep_until(load_ended + 5s);
    const ProcStatus idle = status_figures(check, "idle 5 s after", svc->pid());

    const long p99 = percentile(reads.ms, 0.99);
    read_figures(check, "one realm", polls, reads);
    figure(check, "other realm's read p99 limit", std::to_string(kP99LimitMs) + " ms");
    figure(check, "peak VmRSS during the load", std::to_string(hot_peak_kib) + " kB");
    figure(
        check, "idle VmRSS above start-up",
        std::to_string(idle.rss_kib - start.rss_kib) + " kB (limit " + std::to_string(kIdleSlackKib) + ")");

    EXPECT_EQ(polls.wrong, 0) << polls.failure;
    EXPECT_EQ(reads.failed, 0) << reads.failure;
    EXPECT_LE(p99, kP99LimitMs);
    EXPECT_LE(idle.rss_kib - start.rss_kib, kIdleSlackKib);
    ASSERT_TRUE(svc->running());
}

// The same polls spread over four realms (a trusted caller names any realm; several large
// tenants do the same) must leave the other realm as well served as when one realm sends them:
// the polls of realms holding nothing may not take the part of the pool that quick reads need.
TEST(PoolShare, PollsOfManyRealmsLeaveOthersAsServedAsPollsOfOne) {
    constexpr std::string_view check = "polls of many realms";
    constexpr int kEntriesEach = 6;  // 12 MiB of images per realm
    const std::size_t image_bytes = static_cast<std::size_t>(kEntriesEach * kImagesPerEntry) * kImageBytes;
    const auto load_for = by_mode(4s, 15s);
    // Inside the test run, one poll per realm (two per worker); the full version asks the eight.
    const int per_realm = by_mode(1, 2);
    std::vector<Caller> realms;
    for (int i = 0; i < 4; ++i)
        realms.push_back(image_realm("poll-realm-" + std::to_string(i), kEntriesEach));
    const std::string quiet_realm = uniqueId("quiet-realm");
    const Caller quiet{quiet_realm, ServiceSuite::role(1)};
    const std::string quiet_wl = ServiceSuite::insertWatchlist(quiet_realm, "plates");

    const int port = free_port();
    auto svc = start_service(port);
    ASSERT_EQ(
        http_request(port, "GET", "/api/watchlist/watchlist/" + quiet_wl, ServiceSuite::headerLogin(quiet))
            .status,
        200);
    std::this_thread::sleep_for(500ms);

    const std::vector<Caller> one(4 * per_realm, realms[0]);
    std::vector<Caller> many;
    for (int k = 0; k < 4 * per_realm; ++k) many.push_back(realms[k % 4]);
    figure(check, "polls at once", std::to_string(4 * per_realm));
    Polls one_polls, many_polls;
    Reads one_reads, many_reads;
    run_polls(port, one, image_bytes, quiet, quiet_wl, load_for, one_polls, one_reads);
    std::this_thread::sleep_for(1s);
    run_polls(port, many, image_bytes, quiet, quiet_wl, load_for, many_polls, many_reads);
    read_figures(check, "one realm", one_polls, one_reads);
    read_figures(check, "four realms", many_polls, many_reads);

    const long one_p99 = percentile(one_reads.ms, 0.99), many_p99 = percentile(many_reads.ms, 0.99);
    figure(check, "four realms' p99 over one realm's",
           fmt::format("{:.2f} (limit 1.5; p99 limit {} ms)",
                       static_cast<double>(many_p99) / std::max(1L, one_p99), kP99LimitMs));
    EXPECT_EQ(one_polls.wrong + many_polls.wrong, 0) << one_polls.failure << many_polls.failure;
    EXPECT_EQ(one_reads.failed + many_reads.failed, 0) << one_reads.failure << many_reads.failure;
    EXPECT_LE(many_p99, kP99LimitMs);
    EXPECT_LE(static_cast<double>(many_p99), 1.5 * static_cast<double>(one_p99));
    ASSERT_TRUE(svc->running());
}

// A realm polling in bursts, eight at once (short: four) and then a rest of about a second,
// against a tenant that reads now and then: each burst arrives at a pool its polls do not hold
// yet, and must still leave the tenant its connection.
TEST(PoolShare, BurstsOfPollsLeaveATenantReadingNowAndThenServed) {
    constexpr std::string_view check = "bursts of polls";
    constexpr long kReadLimitMs = 100;
    const int reads_wanted = by_mode(8, 30);
    const int burst_size = by_mode(4, 8);
    const Caller hot = image_realm("burst-realm", 6);
    const std::size_t image_bytes = static_cast<std::size_t>(6 * kImagesPerEntry) * kImageBytes;
    const std::string tenant_realm = uniqueId("tenant-realm");
    const Caller tenant{tenant_realm, ServiceSuite::role(1)};
    const std::string tenant_wl = ServiceSuite::insertWatchlist(tenant_realm, "plates");
    const std::string target = "/api/watchlist/watchlist/" + tenant_wl;

    const int port = free_port();
    auto svc = start_service(port);
    ASSERT_EQ(http_request(port, "GET", target, ServiceSuite::headerLogin(tenant)).status, 200);
    std::this_thread::sleep_for(500ms);

    std::atomic<bool> stop{false};
    std::mutex mu;
    Polls polls;
    int bursts = 0;
    std::thread burster([&] {
        while (!stop) {
            {
                Threads burst;
                for (int k = 0; k < burst_size; ++k) {
                    burst.spawn([&] {
                        const CountedAnswer r =
                            fetch_counting(port, "/api/watchlist/updates?ts=0", hot, "", 15s);
                        std::lock_guard lock(mu);
                        polls.count(r, image_bytes);
                    });
                }
            }
            ++bursts;
            for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(100ms);
        }
    });
    Reads reads;
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> pause_ms(1100, 1500);
    for (int i = 0; i < reads_wanted; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
        reads.read(port, target, tenant_wl, tenant);
    }
    stop = true;
    burster.join();
    figure(check, "bursts of " + std::to_string(burst_size) + " polls", std::to_string(bursts));
    read_figures(check, "tenant", polls, reads);
    const auto slow =
        std::count_if(reads.ms.begin(), reads.ms.end(), [&](long v) { return v > kReadLimitMs; });
    figure(check, "tenant's reads over " + std::to_string(kReadLimitMs) + " ms", std::to_string(slow));
    EXPECT_EQ(polls.wrong, 0) << polls.failure;
    EXPECT_EQ(reads.failed, 0) << reads.failure;
    EXPECT_EQ(slow, 0);
    ASSERT_TRUE(svc->running());
}

}  // namespace
}  // namespace brimvale::test::faults
