// One realm polling for updates over a large image store, eight requests at a time (four in the
// short version): another realm's reads must all succeed and be served promptly (the database
// pool is shared per realm, not first come first served, and large answers are built off the
// event loop), and once the load is over the service must give back the memory the large results
// took.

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

// What a poll's answer was: the status, how long its body was against its Content-Length, and how
// the body ended. The body itself is counted and let go as it arrives: a client that kept 32 MB
// answers whole (and copied them while growing its buffer) would spend more of the two cores on
// itself than the service spends on the poll, and measure its own scheduling.
struct LargeAnswer {
    int status = 0;
    std::size_t length = 0, received = 0;
    std::string tail;  // the body's last bytes
    std::string error;
};

LargeAnswer poll_large(int port, const std::string& target, const Caller& caller) {
    LargeAnswer a;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        a.error = "cannot connect";
        return a;
    }
    timeval limit{15, 0};  // beyond the request's 10 s
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string head = request_head("GET", target, caller);
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
        ::close(fd);
        a.error = "cannot send";
        return a;
    }
    std::vector<char> buf(1 << 20);
    std::string header;
    bool in_body = false;
    for (;;) {
        const auto n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        std::string_view got(buf.data(), static_cast<std::size_t>(n));
        if (!in_body) {
            header.append(got);
            const auto end = header.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            in_body = true;
            a.status = std::atoi(header.c_str() + header.find(' ') + 1);
            const auto cl = header.find("Content-Length: ");
            if (cl != std::string::npos && cl < end)
                a.length = std::strtoull(header.c_str() + cl + 16, nullptr, 10);
            got = std::string_view(header).substr(end + 4);
        }
        a.received += got.size();
        a.tail =
            (a.tail + std::string(got.substr(got.size() - std::min<std::size_t>(got.size(), 64)))).substr(0);
        if (a.tail.size() > 64) a.tail.erase(0, a.tail.size() - 64);
        if (a.length > 0 && a.received >= a.length) break;
    }
    ::close(fd);
    if (!in_body) a.error = "no answer";
    return a;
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
                const LargeAnswer r = poll_large(port, "/api/watchlist/updates?ts=0", hot);
                std::lock_guard lock(mu);
                if (!r.error.empty()) {
                    ++hot_unanswered;
                    continue;
                }
                // Every image of the realm comes back, base64 in the answer, and the answer is whole.
                if (r.status == 200 && r.received == r.length &&
                    r.length > static_cast<std::size_t>(kEntries * kImagesPerEntry) * kImageBytes &&
                    r.tail.ends_with(R"("error":""})")) {
                    ++hot_answered;
                    continue;
                }
                ++hot_wrong;
                if (hot_failure.empty())
                    hot_failure = std::to_string(r.status) + ", " + std::to_string(r.received) + " of " +
                                  std::to_string(r.length) + " bytes, ending " + r.tail;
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
