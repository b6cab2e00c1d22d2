// Answers of any size in bounded memory, against the real binary and servers of the check's own.
// A text realm (full version: 10,000 watchlists holding 1,000,000 entries of 100 bytes, and a
// watchlist W of 200,000 more) and a facial realm (100 watchlists of 10 entries of three 171 KiB
// images, about 500 MiB), both loaded by the server itself:
//
// - GET /entry/W: the first byte within 100 ms, the peak resident size at most 32 MiB above idle;
// - GET /updates?ts=0 over the text realm: done within 3 s, peak at most 64 MiB above idle; over
//   the facial realm: done within the 10 s write deadline, peak at most 64 MiB above idle;
// - four clients fetching W in a loop: another realm's GET /watchlist/:id, p99 at most 50 ms;
// - 5 s after each, the idle service within 10 MB of its start-up size;
// - every answer whole (its framing complete, its items counted).
//
// The short version (inside the test run) loads a fiftieth of the text realm and a tenth of the
// facial one, checks the answers and the memory bounds and prints the times, which only the full
// version holds to their targets (beside the other suites of a test run they measure the machine).

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "reliability/fault_support.hpp"

namespace brimvale::test::faults {
namespace {

constexpr long kMiB = 1024;  // in kB, as /proc reports sizes
constexpr long kIdleSlackKib = 10 * 1024;
constexpr int kImageBytes = 171 * 1024;
constexpr std::string_view kEntryKey = R"("watchlist_entry_id":)";

struct Sizes {
    int watchlists, entries, w_entries;
    int facial_watchlists, facial_entries_each;
};

Sizes sizes() {
    return by_mode(Sizes{200, 20'000, 4'000, 10, 10}, Sizes{10'000, 1'000'000, 200'000, 100, 10});
}

long status_kb(pid_t pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

long percentile(std::vector<long> values, double p) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// What the database alone takes to deliver a statement's rows, read the way the service reads
// them (binary, one row at a time) and dropped: the floor of what any answer of them can take.
long database_ms(const std::string& sql) {
    const Services& s = services();
    const std::string conninfo = "host='" + s.pg_socket_dir + "' port=" + std::to_string(s.pg_port) +
                                 " user='" + s.pg_superuser + "' dbname='" + s.pg_database + "'";
    PGconn* conn = PQconnectdb(conninfo.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        ADD_FAILURE() << PQerrorMessage(conn);
        PQfinish(conn);
        return -1;
    }
    const auto t0 = Clock::now();
    PQsendQueryParams(conn, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1);
    PQsetSingleRowMode(conn);
    long rows = 0;
    while (PGresult* r = PQgetResult(conn)) {
        if (PQresultStatus(r) == PGRES_SINGLE_TUPLE) ++rows;
        PQclear(r);
    }
    const long took = ms(Clock::now() - t0);
    PQfinish(conn);
    return rows > 0 ? took : -1;
}

class LargeAnswers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The service's statements name thousands of ids; the log would hold them all.
        sql_exec("ALTER SYSTEM SET log_statement = 'none'");
        sql_exec("SELECT pg_reload_conf()");
        const Sizes z = sizes();
        text_realm_ = uniqueId("large-text-realm");
        facial_realm_ = uniqueId("large-facial-realm");
        w_ = text_realm_ + "-W";
        const auto t0 = Clock::now();
        // Each watchlist's entries inserted together, as a realm fills watchlist by watchlist.
        sql_exec(fmt::format(
            "INSERT INTO \"watchlist\" (watchlist_id, watchlist_type_id, realm_id, name, description, "
            "threshold, "
            "action, protected, ttl_days) SELECT {0} || g, 1, {1}, 'list ' || g, 'd', 0.7, 'alert', 0, 0 "
            "FROM generate_series(1, {2}) g UNION ALL SELECT {3}, 1, {1}, 'W', 'd', 0.7, 'alert', 0, 0",
            sql_literal(text_realm_ + "-wl"), sql_literal(text_realm_), z.watchlists, sql_literal(w_)));
        sql_exec(fmt::format(
            "INSERT INTO \"watchlist_entries\" (watchlist_id, description, entry) SELECT {0} || ((g - 1) / "
            "{1} + 1), "
            "'e' || g, ARRAY[convert_to(repeat('x', 100), 'UTF8')] FROM generate_series(1, {2}) g",
            sql_literal(text_realm_ + "-wl"), z.entries / z.watchlists, z.entries));
        sql_exec(fmt::format(
            "INSERT INTO \"watchlist_entries\" (watchlist_id, description, entry) SELECT {0}, 'w' || g, "
            "ARRAY[convert_to(repeat('x', 100), 'UTF8')] FROM generate_series(1, {1}) g",
            sql_literal(w_), z.w_entries));
        // Three images per entry, each its own bytes: one random image, its first bytes made unique.
        sql_exec(fmt::format(
            "INSERT INTO \"watchlist\" (watchlist_id, watchlist_type_id, realm_id, name, description, "
            "threshold, "
            "action, protected, ttl_days) SELECT {0} || g, 2, {1}, 'faces ' || g, 'd', 0.7, 'alert', 0, 0 "
            "FROM generate_series(1, {2}) g",
            sql_literal(facial_realm_ + "-wl"), sql_literal(facial_realm_), z.facial_watchlists));
        sql_exec(fmt::format(
            "WITH image AS (SELECT decode(string_agg(md5(random()::text || g::text), ''), 'hex') AS bytes "
            "FROM generate_series(1, {0}) g) "
            "INSERT INTO \"watchlist_entries\" (watchlist_id, description, entry) "
            "SELECT {1} || ((g - 1) / {2} + 1), 'face ' || g, ARRAY[overlay(bytes placing int4send(3 * g) "
            "from 1), "
            "overlay(bytes placing int4send(3 * g + 1) from 1), overlay(bytes placing int4send(3 * g + 2) "
            "from 1)] "
            "FROM image, generate_series(1, {3}) g",
            kImageBytes / 16, sql_literal(facial_realm_ + "-wl"), z.facial_entries_each,
            z.facial_watchlists * z.facial_entries_each));
        sql_exec("ANALYZE \"watchlist\"");
        sql_exec("ANALYZE \"watchlist_entries\"");
        figure("large answers", "realms loaded in", std::to_string(ms(Clock::now() - t0)) + " ms");
    }

    void SetUp() override {
        port_ = free_port();
        // The development machine's shape whatever this one has: two workers sharing eight
        // connections (a worker per core on a larger machine would have one connection each).
        svc_ = start_service(port_, {{"DUNMERE_WORKER_THREADS", "2"}});
        reader_ = Caller{text_realm_, ServiceSuite::role(1)};
        facial_reader_ = Caller{facial_realm_, ServiceSuite::role(1)};
        quiet_ = ServiceSuite::caller(uniqueId("quiet-realm"), 1);
        quiet_wl_ = ServiceSuite::insertWatchlist(quiet_.realm, "quiet");
        // Start-up settled: a request of each kind, the pools' first connections open.
        ASSERT_EQ(call("/api/watchlist/watchlist/" + quiet_wl_, quiet_).status, 200);
        ASSERT_EQ(call("/api/watchlist/entry/" + quiet_wl_, quiet_).status, 200);
        std::this_thread::sleep_for(500ms);
        start_kib_ = status_kb(pid(), "VmRSS:");
        figure(check_, "start-up VmRSS", std::to_string(start_kib_) + " kB");
    }
    void TearDown() override {
        if (svc_) {
            EXPECT_EQ(svc_->stop(SIGINT, 15s), 0) << svc_->err();
        }
    }

    HttpResponse call(const std::string& target, const Caller& who) {
        return http_request(port_, "GET", target, ServiceSuite::headerLogin(who), "");
    }
    pid_t pid() const { return svc_->pid(); }

    // The resident size now, and the peak counted from now on (VmHWM restarted).
    long idle_and_reset_peak() {
        std::this_thread::sleep_for(300ms);
        const long idle = status_kb(pid(), "VmRSS:");
        std::ofstream("/proc/" + std::to_string(pid()) + "/clear_refs") << "5";
        return idle;
    }
    long peak() { return status_kb(pid(), "VmHWM:"); }

    // The idle service 5 s after a load, against its start-up size.
    void expect_back_to_idle(const std::string& after) {
        std::this_thread::sleep_for(5s);
        const long idle = status_kb(pid(), "VmRSS:");
        figure(check_, "idle VmRSS above start-up 5 s after " + after,
               fmt::format("{} kB (limit {})", idle - start_kib_, kIdleSlackKib));
        EXPECT_LE(idle - start_kib_, kIdleSlackKib) << after;
    }

    // A list answer is whole: its framing complete, its envelope closed, its items all there.
    void expect_whole(const CountedAnswer& a, std::size_t items, const std::string& what) {
        EXPECT_EQ(a.status, 200) << what << ": " << a.error << a.head;
        EXPECT_TRUE(a.chunked) << what << ": " << a.head;
        EXPECT_TRUE(a.complete) << what << ": cut after " << a.body_bytes << " bytes";
        EXPECT_TRUE(a.first.starts_with(R"({"code":200,"data":[{)")) << what << ": " << a.first;
        EXPECT_TRUE(a.last.ends_with(R"(}],"error":""})")) << what << ": " << a.last;
        EXPECT_EQ(a.occurrences, items) << what;
    }

    static inline std::string text_realm_, facial_realm_, w_;
    const std::string check_ = "large answers";
    int port_ = 0;
    std::unique_ptr<ServiceProcess> svc_;
    Caller reader_, facial_reader_, quiet_;
    std::string quiet_wl_;
    long start_kib_ = 0;
};

TEST_F(LargeAnswers, AWatchlistOfManyEntriesStartsAtOnceInBoundedMemory) {
    const Sizes z = sizes();
    const long idle = idle_and_reset_peak();
    const CountedAnswer a =
        fetch_counting(port_, "/api/watchlist/entry/" + w_ + "?state=all", reader_, std::string(kEntryKey));
    const long added = peak() - idle;
    figure(check_, "GET /entry/W",
           fmt::format("{} entries, {} bytes, first byte after {} ms, done after {} ms", a.occurrences,
                       a.body_bytes, a.first_byte_ms, a.total_ms));
    figure(check_, "GET /entry/W peak VmRSS above idle", fmt::format("{} kB (limit {})", added, 32 * kMiB));
    expect_whole(a, static_cast<std::size_t>(z.w_entries), "GET /entry/W");
    EXPECT_LE(added, 32 * kMiB);
    if (full_run()) {
        EXPECT_LE(a.first_byte_ms, 100);
    }
    expect_back_to_idle("GET /entry/W");
}

TEST_F(LargeAnswers, UpdatesPollsOverLargeRealmsStayWithinTimeAndMemory) {
    const Sizes z = sizes();
    struct Case {
        std::string name;
        const Caller* who;
        std::size_t watchlists, entries;
        long time_limit_ms;
        std::uint64_t min_bytes;
    };
    const std::size_t facial_entries = static_cast<std::size_t>(z.facial_watchlists * z.facial_entries_each);
    const std::vector<Case> cases = {
        {"text realm", &reader_, static_cast<std::size_t>(z.watchlists + 1),
         static_cast<std::size_t>(z.entries + z.w_entries), 3000, 0},
        {"facial realm", &facial_reader_, static_cast<std::size_t>(z.facial_watchlists), facial_entries,
         10000, facial_entries * 3 * kImageBytes / 3 * 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const long idle = idle_and_reset_peak();
        const CountedAnswer a =
            fetch_counting(port_, "/api/watchlist/updates?ts=0", *c.who, std::string(kEntryKey), 20s);
        const long added = peak() - idle;
        figure(check_, "updates poll over the " + c.name,
               fmt::format("{} entries, {} bytes, first byte after {} ms, done after {} ms (limit {})",
                           a.occurrences, a.body_bytes, a.first_byte_ms, a.total_ms, c.time_limit_ms));
        figure(check_, "updates poll over the " + c.name + " peak VmRSS above idle",
               fmt::format("{} kB (limit {})", added, 64 * kMiB));
        expect_whole(a, c.entries, "updates poll over the " + c.name);
        EXPECT_GE(a.body_bytes, c.min_bytes);
        EXPECT_LE(added, 64 * kMiB);
        if (full_run()) {
            EXPECT_LE(a.total_ms, c.time_limit_ms);
        }
        expect_back_to_idle("the updates poll over the " + c.name);
    }
    // Where the text poll's time goes: the database delivering its two statements' rows alone,
    // against the service's first byte (rows decoded, encoded and grouped) and its last (sent).
    const long db_watchlists =
        database_ms("SELECT * FROM \"watchlist\"  WHERE (realm_id = " + sql_literal(text_realm_) +
                    ") AND (updated_at > '1970-01-01 00:00:00')");
    std::string ids;
    for (const auto& row :
         sql_rows("SELECT watchlist_id FROM \"watchlist\" WHERE realm_id = " + sql_literal(text_realm_)))
        ids += (ids.empty() ? "" : ",") + sql_literal(row.at(0));
    const long db_entries =
        database_ms("SELECT * FROM \"watchlist_entries\"  WHERE (\"watchlist_id\" IN (" + ids + "))");
    figure(check_, "text realm poll: the database alone delivers",
           fmt::format("the watchlists in {} ms, the entries in {} ms", db_watchlists, db_entries));
}

TEST_F(LargeAnswers, ClientsFetchingALargeWatchlistLeaveAnotherRealmServed) {
    const Sizes z = sizes();
    const auto load_for = by_mode(4s, 15s);
    const std::string target = "/api/watchlist/entry/" + w_ + "?state=all";
    std::atomic<bool> stop{false};
    std::mutex mu;
    int fetched = 0, broken = 0;
    std::string broken_example;
    const long idle = idle_and_reset_peak();
    {
        Threads clients;
        for (int k = 0; k < 4; ++k)
            clients.spawn([&] {
                while (!stop) {
                    const CountedAnswer a = fetch_counting(port_, target, reader_, std::string(kEntryKey));
                    std::lock_guard lock(mu);
                    if (a.status == 200 && a.complete &&
                        a.occurrences == static_cast<std::size_t>(z.w_entries)) {
                        ++fetched;
                    } else if (++broken == 1) {
                        broken_example = fmt::format("{} {}, {} bytes{}", a.status, a.error, a.body_bytes,
                                                     a.complete ? "" : " (cut)");
                    }
                }
            });
        std::vector<long> quiet_ms;
        int quiet_failed = 0;
        const auto began = Clock::now();
        while (Clock::now() < began + load_for) {
            const auto sent = Clock::now();
            auto r = try_http_request(port_, "GET", "/api/watchlist/watchlist/" + quiet_wl_,
                                      ServiceSuite::headerLogin(quiet_));
            quiet_ms.push_back(ms(Clock::now() - sent));
            if (!r || r->status != 200) ++quiet_failed;
            std::this_thread::sleep_until(sent + 20ms);
        }
        stop = true;
        clients.join();
        const long p50 = percentile(quiet_ms, 0.5), p99 = percentile(quiet_ms, 0.99);
        figure(check_, "four clients fetching W", fmt::format("{} answers whole, {} not", fetched, broken));
        figure(check_, "another realm's reads meanwhile",
               fmt::format("{} reads, {} failed, p50 {} ms, p99 {} ms (limit 50), max {} ms", quiet_ms.size(),
                           quiet_failed, p50, p99, *std::max_element(quiet_ms.begin(), quiet_ms.end())));
        figure(check_, "four clients fetching W peak VmRSS above idle", fmt::format("{} kB", peak() - idle));
        EXPECT_EQ(broken, 0) << broken_example;
        EXPECT_GT(fetched, 0);
        EXPECT_EQ(quiet_failed, 0);
        if (full_run()) {
            EXPECT_LE(p99, 50);
        }
    }
    expect_back_to_idle("four clients fetching W");
}

}  // namespace
}  // namespace brimvale::test::faults
