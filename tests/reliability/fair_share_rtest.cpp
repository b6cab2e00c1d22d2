// No caller takes more than its share: requests built to make the service spend CPU or memory out
// of proportion to what they send, or to crowd others out of a shared resource, against the real
// binary and servers of the check's own.
//
// - a change of a facial entry whose delete_images names 20 million images costs no more than a
//   small change, or is refused 400, and health checks meanwhile stay quick;
// - JSON bodies of 2 MB built from tiny values cost at most three times their size, and long texts
//   that grow on their way (bytes that are not UTF-8, DEL characters, a payload, an upload's
//   description) a small multiple too;
// - 150 connections each holding a megabyte of unfinished header lines stay within the header
//   budget;
// - 4200 connections each holding 6 KB of an unfinished header leave logged-in requests with
//   bodies of up to 64 KiB and headers of up to 8 KiB answered as usual;
// - an upload of 64 MiB costs at most 2.2 times its size, four at once stay within the upload
//   budget plus 64 MiB;
// - two stalled uploads of 32 MiB of one realm leave another realm's upload of 1 MiB answered
//   within 3 s, with a budget of 64 MiB;
// - while standard output is not read, 300 requests with 900 KiB paths add at most 64 MB, and
//   every line arrives once it is read again;
// - at the connection bound, the connection idle longest makes room for a new client, which is
//   answered within 100 ms; while every connection is busy, new ones wait in the listen backlog.
// Every well-behaved request among them succeeds. Memory is the service's resident size from
// /proc/<pid>/status: its peak (VmHWM, reset through clear_refs before each measurement) over
// its resident size when idle just before.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include "reliability/fault_support.hpp"

namespace brimvale::test::faults {
namespace {

constexpr long kMiB = 1024;  // in kB, as /proc reports sizes

long status_kb(pid_t pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

// Starts the peak resident size (VmHWM) afresh from the current one.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// The memory figures of one measurement; `limit_kb` is what the peak may add to the idle size.
void memory_figures(std::string_view check, const std::string& what, long idle_kb, long peak_kb,
                    long limit_kb) {
    figure(check, what + " idle VmRSS", std::to_string(idle_kb) + " kB");
    figure(check, what + " peak VmHWM", std::to_string(peak_kb) + " kB");
    figure(check, what + " added",
           std::to_string(peak_kb - idle_kb) + " kB (bound " + std::to_string(limit_kb) + " kB)");
}

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

long percentile(std::vector<long> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// An ordinary caller asking for the health check back to back while `active` says so, from a
// thread of its own; latencies in ms.
class Prober {
public:
    Prober(int port, Headers login) : port_(port), login_(std::move(login)) {
        thread_ = std::thread([this] { run(); });
    }
    ~Prober() { stop(); }
    void measure(bool on) { measuring_ = on; }
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::vector<long> latencies() {
        std::lock_guard lock(mu_);
        return latencies_;
    }
    int failures() {
        std::lock_guard lock(mu_);
        return failures_;
    }
    std::string first_failure() {
        std::lock_guard lock(mu_);
        return first_failure_;
    }

private:
    void run() {
        for (int i = 0; !done_; ++i) {
            if (!measuring_) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            const std::string id = fmt::format("p{}", i);
            const auto t0 = Clock::now();
            auto r = try_http_request(port_, "GET", "/api/watchlist/health?checkid=" + id, login_);
            const long took = ms(Clock::now() - t0);
            std::lock_guard lock(mu_);
            latencies_.push_back(took);
            if (!r || r->status != 200 || r->body.find(id) == std::string::npos) {
                ++failures_;
                if (first_failure_.empty())
                    first_failure_ = r ? std::to_string(r->status) + " " + r->body : r.error();
            }
            std::this_thread::sleep_until(t0 + 10ms);
        }
    }

    int port_;
    Headers login_;
    std::atomic<bool> measuring_{false}, done_{false};
    std::mutex mu_;
    std::vector<long> latencies_;
    int failures_ = 0;
    std::string first_failure_;
    std::thread thread_;
};

class FairShare : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        raise_open_file_limit();
        // These servers are the check's own. Logging every statement with its parameters would
        // have the server write each 64 MiB upload out again as 128 MB of hexadecimal text.
        sql_exec("ALTER SYSTEM SET log_statement = 'none'");
        sql_exec("SELECT pg_reload_conf()");
    }

    void start(const std::map<std::string, std::string>& env = {}) {
        port_ = free_port();
        svc_ = start_service(port_, env);
        realm_ = uniqueId("share-realm");
        writer_ = ServiceSuite::caller(realm_, 2);
        // Pool connections and allocator settle before anything is measured.
        for (int i = 0; i < 4; ++i) ASSERT_EQ(call("GET", "/api/watchlist/health?checkid=warm").status, 200);
        std::this_thread::sleep_for(300ms);
    }
    void TearDown() override {
        if (svc_) {
            EXPECT_EQ(svc_->stop(SIGINT, 15s), 0) << svc_->err();
        }
    }

    HttpResponse call(const std::string& method, const std::string& target, const std::string& body = "",
                      Headers extra = {}) {
        return http_request(port_, method, target, ServiceSuite::headerLogin(writer_, std::move(extra)),
                            body);
    }
    HttpResponse upload(const std::string& method, const std::string& target,
                        const std::vector<MultipartPart>& parts) {
        const std::string boundary = "share-boundary-4f2a";
        return call(method, target, multipart_body(boundary, parts),
                    {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
    }
    pid_t pid() const { return svc_->pid(); }
    long idle_kb() const { return status_kb(pid(), "VmRSS:"); }
    long peak_kb() const { return status_kb(pid(), "VmHWM:"); }

    int port_ = 0;
    std::unique_ptr<ServiceProcess> svc_;
    std::string realm_;
    Caller writer_;
};

// ---------------------------------------------------------------------------------------------

TEST_F(FairShare, DeleteImagesFloodCostsNoMoreThanASmallChange) {
    constexpr std::string_view check = "fair share: delete_images flood";
    start();
    const std::string wl = ServiceSuite::insertWatchlist(realm_, "faces", 0, 0, 2);
    const std::string entry = sql_exec(
        "INSERT INTO \"watchlist_entries\" (watchlist_id, description, entry) SELECT " + sql_literal(wl) +
        ", 'many', array_agg('\\x41'::bytea) FROM generate_series(1, 999) RETURNING watchlist_entry_id");
    const std::string target = "/api/watchlist/facial/entry/" + wl + "/" + entry;
    auto images = [&] {
        return sql_exec("SELECT cardinality(entry) FROM \"watchlist_entries\" WHERE watchlist_entry_id = " +
                        sql_literal(entry));
    };
    // Image 999 is beyond the entry: these change nothing but still rebuild the whole array.
    auto change = [&](std::size_t numbers) {
        std::string list = repeat("999,", numbers);
        list.pop_back();
        const auto t0 = Clock::now();
        auto r = upload("PUT", target, {{"description", "d", "", ""}, {"delete_images", list, "", ""}});
        return std::pair{r, ms(Clock::now() - t0)};
    };

    Prober prober(port_, ServiceSuite::headerLogin(writer_));
    prober.measure(true);
    std::this_thread::sleep_for(1500ms);
    prober.measure(false);
    const std::vector<long> before = prober.latencies();

    std::vector<long> small_ms, bound_ms;
    for (int i = 0; i < 5; ++i) {
        auto [small, took] = change(1);
        ASSERT_EQ(small.status, 200) << small.body;
        small_ms.push_back(took);
        // The longest list a change may give: linear work, however it is spelt.
        auto [longest, took_longest] = change(10000);
        ASSERT_EQ(longest.status, 200) << longest.body;
        bound_ms.push_back(took_longest);
    }
    const long small = percentile(small_ms, 0.5);
    const long bound = percentile(bound_ms, 0.5);
    figure(check, "small change median", std::to_string(small) + " ms");
    figure(check, "change naming 10000 images median", std::to_string(bound) + " ms");
    EXPECT_LE(bound, small + 50);

    // 20 million items, 40 MB: once 6.3 s of one worker's CPU.
    std::string flood = repeat("0,", 20'000'000);
    flood.pop_back();
    const int rounds = by_mode(3, 8);
    prober.measure(true);
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        auto r = upload("PUT", target, {{"description", "flood", "", ""}, {"delete_images", flood, "", ""}});
        const long took = ms(Clock::now() - t0);
        figure(check, "flood round " + std::to_string(i + 1),
               std::to_string(r.status) + " after " + std::to_string(took) + " ms");
        if (r.status == 400) {
            EXPECT_NE(r.body.find(R"("error":"Missing/invalid request params: multipart form")"),
                      std::string::npos)
                << r.body.substr(0, 300);
        } else {
            EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
            EXPECT_LE(took, small + 50);
        }
    }
    prober.measure(false);
    prober.stop();
    std::vector<long> during = prober.latencies();
    during.erase(during.begin(), during.begin() + static_cast<std::ptrdiff_t>(before.size()));

    const long base_p99 = percentile(before, 0.99);
    const long p99 = percentile(during, 0.99);
    figure(check, "health checks before",
           std::to_string(before.size()) + ", p99 " + std::to_string(base_p99) + " ms");
    figure(check, "health checks during the floods",
           std::to_string(during.size()) + ", p99 " + std::to_string(p99) + " ms, max " +
               std::to_string(percentile(during, 1.0)) + " ms");
    figure(check, "health check failures", std::to_string(prober.failures()));
    EXPECT_EQ(prober.failures(), 0) << prober.first_failure();
    ASSERT_GE(during.size(), 20u);
    // 20 ms; on a machine so busy that the checks were slow before the floods already, no more
    // than 30 ms over that. The work this once took held a worker for seconds.
    EXPECT_LE(p99, std::max(20L, base_p99 + 30));
    EXPECT_EQ(images(), "999");
}

TEST_F(FairShare, JsonBodiesCostASmallMultipleOfTheirSize) {
    constexpr std::string_view check = "fair share: JSON bodies";
    start();
    const std::string wl = ServiceSuite::insertWatchlist(realm_, "plates");
    constexpr std::size_t kSize = 2'000'000;
    // Tiny values fill a body of about two megabytes; each ends the way its shape needs.
    auto fill = [&](std::string head, std::string_view piece, std::string_view last, std::string_view tail) {
        const std::size_t n = (kSize - head.size() - tail.size()) / piece.size();
        head += repeat(piece, n - 1);
        head += last;
        head += tail;
        return head;
    };
    struct Case {
        std::string name, method, target, body;
        int status;
    };
    constexpr long kMultiple = 3;  // what a body may cost, in multiples of its size
    const std::string entry_target = "/api/watchlist/entry/" + wl;
    const Case cases[] = {
        {"numbers in an unknown member", "POST", "/api/watchlist/watchlist",
         fill(R"({"name":"n","extra":[)", "0,", "0", "]}"), 400},
        {"empty arrays in an unknown member", "PUT", "/api/watchlist/watchlist/" + wl,
         fill(R"({"name":"n","extra":[)", "[],", "[]", "]}"), 400},
        {"members of an unknown object", "POST", entry_target,
         fill(R"({"entry":"AB-1","extra":{)", R"("k":0,)", R"("k":0)", "}}"), 400},
        {"empty entries", "POST", "/api/watchlist/watchlist",
         fill(R"({"name":"n","entries":[)", "{},", "{}", "]}"), 400},
        {"links of an entry", "PUT", entry_target + "/none",
         fill(R"({"entry":"AB-1","links":[)", R"("",)", R"("")", "]}"), 400},
        // Accepted: nested unknown values, within every bound, none of them kept.
        {"objects with texts in an unknown member", "POST", "/api/watchlist/watchlist",
         fill(R"({"name":"n","extra":[)", R"({"a":")" + std::string(390, 'x') + R"("},)", R"({"a":"x"})",
              "]}"),
         200},
        // A text the service keeps is held by the record throughout, and once more at a time by
        // the log line that shows the request, the database client's copy for the statement and
        // the answer that echoes it.
        {"one long description", "PUT", "/api/watchlist/watchlist/" + wl,
         fill(R"({"description":")", "d", "d", R"("})"), 200},
    };
    Prober prober(port_, ServiceSuite::headerLogin(writer_));
    prober.measure(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::this_thread::sleep_for(300ms);
        const long idle = idle_kb();
        reset_peak(pid());
        auto r = call(c.method, c.target, c.body);
        const long peak = peak_kb();
        const long body_kb = static_cast<long>(c.body.size() / 1024);
        memory_figures(check, c.name + " (" + std::to_string(r.status) + ")", idle, peak,
                       kMultiple * body_kb);
        EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
        EXPECT_LE(peak - idle, kMultiple * body_kb);
    }
    prober.measure(false);
    prober.stop();
    figure(check, "health checks meanwhile", std::to_string(prober.latencies().size()));
    EXPECT_EQ(prober.failures(), 0) << prober.first_failure();
}

// A loopback connection to the service that the check writes to without waiting.
int open_nonblocking(int port) {
    const int fd = connect_raw(port);
    if (fd >= 0) ::fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

// Long texts that grow on their way: bytes that are not UTF-8 (each one answered, stored and
// logged as a three-byte replacement character), DEL characters (four bytes each in a log line),
// a text entry's payload (its log line shows every byte in decimal) and the description of an
// upload (logged in a line of its own). Each is stored and answered whole.
TEST_F(FairShare, LongTextsCostASmallMultipleOfTheirSize) {
    constexpr std::string_view check = "fair share: long texts";
    start();
    // A watchlist of its own for each: the rule reads the path's watchlist, which must not hold
    // the text of the case before.
    auto plates = [&] { return ServiceSuite::insertWatchlist(realm_, "plates"); };
    const std::string wl[2] = {plates(), plates()};
    const std::string entries = plates();
    const std::string faces = ServiceSuite::insertWatchlist(realm_, "faces", 0, 0, 2);
    constexpr std::size_t kSize = 4u << 20;
    const std::string n = std::to_string(kSize);
    const std::string boundary = "share-boundary-77d0";
    auto json_text = [&](std::string_view key, char byte) {
        return R"({")" + std::string(key) + R"(":")" + std::string(kSize, byte) + R"("})";
    };
    struct Case {
        std::string name, method, target, body;
        Headers headers;
        long multiple;  // what the body may cost, in multiples of its size
        long extra_kb;  // and beyond that
        // Where the text is stored (the path's watchlist, or the answered entry), and what the
        // column must then equal.
        std::string watchlist, table, column, equals;
        std::size_t stored_bytes;  // the text as stored, which the answer carries too
    };
    const Case cases[] = {
        // The text as stored is three times the body, and the database client holds a copy of it
        // while the statement goes out: six times the body, and the request's buffers beside,
        // which with the allocator's leftovers came to between 0.7 and 2.6 MiB in repeated runs.
        {"description of bytes that are not UTF-8",
         "PUT",
         "/api/watchlist/watchlist/" + wl[0],
         json_text("description", '\xff'),
         {},
         6,
         3 * kMiB,
         wl[0],
         "watchlist",
         "description",
         "repeat(U&'\\FFFD', " + n + ")",
         3 * kSize},
        {"description of DEL characters",
         "PUT",
         "/api/watchlist/watchlist/" + wl[1],
         json_text("description", '\x7f'),
         {},
         3,
         0,
         wl[1],
         "watchlist",
         "description",
         "repeat(chr(127), " + n + ")",
         kSize},
        // Its log line shows each byte as a number of three digits and a blank.
        {"text entry payload",
         "POST",
         "/api/watchlist/entry/" + entries,
         json_text("entry", 'x'),
         {},
         6,
         0,
         "",
         "watchlist_entries",
         "entry[1]",
         "convert_to(repeat('x', " + n + "), 'UTF8')",
         kSize},
        {"description of an upload",
         "POST",
         "/api/watchlist/facial/entry/" + faces,
         multipart_body(boundary, {{"description", std::string(kSize, '\x7f'), "", ""}}),
         {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
         3,
         0,
         "",
         "watchlist_entries",
         "description",
         "repeat(chr(127), " + n + ")",
         kSize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::this_thread::sleep_for(300ms);
        const long idle = idle_kb();
        reset_peak(pid());
        auto r = call(c.method, c.target, c.body, c.headers);
        const long peak = peak_kb();
        const long body_kb = static_cast<long>(c.body.size() / 1024);
        const long bound_kb = c.multiple * body_kb + c.extra_kb;
        memory_figures(check, c.name + " (" + std::to_string(r.status) + ")", idle, peak, bound_kb);
        figure(check, c.name + " added per body byte",
               fmt::format("{:.2f}", static_cast<double>(peak - idle) / static_cast<double>(body_kb)));
        EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
        EXPECT_LE(peak - idle, bound_kb);
        EXPECT_GT(r.body.size(), c.stored_bytes);
        const bool watchlist = !c.watchlist.empty();
        const std::string id = watchlist ? c.watchlist : json_string(r.body, "watchlist_entry_id");
        EXPECT_EQ(sql_exec("SELECT " + c.column + " = " + c.equals + " FROM \"" + c.table + "\" WHERE " +
                           (watchlist ? "watchlist_id" : "watchlist_entry_id") + " = " + sql_literal(id)),
                  "t");
    }
}

TEST_F(FairShare, UnfinishedHeadersStayWithinTheHeaderBudget) {
    constexpr std::string_view check = "fair share: unfinished headers";
    constexpr long kBudgetMiB = 32;
    start({{"DUNMERE_HEADER_MEMORY_MIB", std::to_string(kBudgetMiB)}});
    const int connections = 150;
    // A megabyte of header lines each, never ended: just under the 1 MiB header limit.
    const std::string head = "GET /api/watchlist/health HTTP/1.1\r\nHost: t\r\n" +
                             repeat("X-Pad: " + std::string(1000, 'a') + "\r\n", 1000);

    Prober prober(port_, ServiceSuite::headerLogin(writer_));
    std::this_thread::sleep_for(300ms);
    const long idle = idle_kb();
    reset_peak(pid());
    prober.measure(true);
    std::vector<int> fds;
    for (int i = 0; i < connections; ++i) {
        const int fd = open_nonblocking(port_);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    // All of them at once, a piece each in turn, for a few seconds (well inside the 10 s limit).
    std::vector<std::size_t> sent(fds.size(), 0);
    const auto until = Clock::now() + 4s;
    while (Clock::now() < until) {
        bool moved = false;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (sent[i] >= head.size()) continue;
            const auto n = ::send(fds[i], head.data() + sent[i],
                                  std::min<std::size_t>(65536, head.size() - sent[i]), MSG_NOSIGNAL);
            if (n > 0) {
                sent[i] += static_cast<std::size_t>(n);
                moved = true;
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                sent[i] = head.size();  // refused and closed by the service
            }
        }
        if (!moved) std::this_thread::sleep_for(20ms);
    }
    const long peak = peak_kb();
    prober.measure(false);
    int refused = 0;
    for (int fd : fds) {
        char buf[64];
        const auto n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 503"))
            ++refused;
        ::close(fd);
    }
    prober.stop();
    std::size_t total = 0;
    for (auto s : sent) total += s;
    figure(check, "connections", std::to_string(connections));
    figure(check, "header bytes sent", std::to_string(total >> 20) + " MiB");
    figure(check, "answered 503", std::to_string(refused));
    memory_figures(check, "headers", idle, peak, kBudgetMiB * kMiB);
    figure(check, "health checks meanwhile",
           std::to_string(prober.latencies().size()) + ", max " +
               std::to_string(percentile(prober.latencies(), 1.0)) + " ms");
    // The attack must have been big enough to matter: more than the budget in all.
    EXPECT_GT(static_cast<long>(total >> 10), 2 * kBudgetMiB * kMiB);
    EXPECT_LE(peak - idle, kBudgetMiB * kMiB);
    EXPECT_EQ(prober.failures(), 0) << prober.first_failure();
    EXPECT_EQ(call("GET", "/api/watchlist/health?checkid=after").status, 200);
}

// Headers below a connection's own allowance never draw on the shared header budget, and bodies
// never do: thousands of strangers holding half-sent headers leave logged-in callers served.
TEST_F(FairShare, HalfSentHeadersOfStrangersLeaveLoggedInRequestsServed) {
    constexpr std::string_view check = "fair share: half-sent headers";
    constexpr int kConnections = 4200;
    start();
    const std::string wl = ServiceSuite::insertWatchlist(realm_, "plates");
    // About 6 KB of header lines each, never ended: 25 MB in all, beyond what the old header
    // budget left to anyone once every connection had grown its buffer for it.
    const std::string head = "GET /api/watchlist/health HTTP/1.1\r\nHost: t\r\n" +
                             repeat("X-Pad: " + std::string(590, 'p') + "\r\n", 10);
    const long idle = idle_kb();
    reset_peak(pid());
    std::vector<int> fds;
    std::size_t sent = 0;
    for (int i = 0; i < kConnections; ++i) {
        const int fd = open_nonblocking(port_);
        ASSERT_GE(fd, 0) << "connection " << i;
        fds.push_back(fd);
        const auto n = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<std::size_t>(n);
    }
    std::this_thread::sleep_for(500ms);  // the service has read what they sent
    const std::string entry = "/api/watchlist/entry/" + wl;
    const std::string boundary = "half-sent-4c1d";
    struct Case {
        std::string name, method, target, body;
        Headers headers;
    };
    const std::vector<Case> cases = {
        {"a JSON body of 20 kB",
         "POST",
         entry,
         R"({"description":")" + std::string(20000, 'd') + R"(","entry":"HS-1"})",
         {}},
        {"a JSON body of 64 KiB",
         "POST",
         entry,
         R"({"description":")" + std::string(65536 - 40, 'd') + R"(","entry":"HS-2"})",
         {}},
        {"an upload of 64 KiB",
         "POST",
         "/api/watchlist/facial/entry/" + ServiceSuite::insertWatchlist(realm_, "faces", 0, 0, 2),
         multipart_body(boundary, {{"description", "half-sent", "", ""},
                                   {"images", std::string(65536 - 300, 'i'), "f.png", "image/png"}}),
         {{"Content-Type", "multipart/form-data; boundary=" + boundary}}},
        {"headers of 6 kB", "GET", "/api/watchlist/watchlist/" + wl, "", {{"X-Pad", std::string(6000, 'h')}}},
        {"headers of 8 KiB",
         "GET",
         "/api/watchlist/watchlist/" + wl,
         "",
         {{"X-Pad", std::string(7900, 'h')}}},
    };
    for (int round = 0; round < by_mode(1, 3); ++round) {
        for (const Case& c : cases) {
            const auto t0 = Clock::now();
            auto r = call(c.method, c.target, c.body, c.headers);
            figure(check, c.name + (round > 0 ? " (again)" : ""),
                   std::to_string(r.status) + " after " + std::to_string(ms(Clock::now() - t0)) + " ms");
            EXPECT_EQ(r.status, 200) << c.name << ": " << r.body.substr(0, 300);
        }
    }
    const long peak = peak_kb();
    int open = 0;
    for (int fd : fds) {
        char buf[64];
        const auto n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++open;  // still waiting, unanswered
        ::close(fd);
    }
    figure(check, "connections holding half a header", std::to_string(kConnections));
    figure(check, "header bytes they sent", std::to_string(sent >> 10) + " KiB");
    figure(check, "still open when the requests were done", std::to_string(open));
    figure(check, "peak VmHWM over idle", std::to_string(peak - idle) + " kB");
    EXPECT_EQ(open, kConnections) << "connections refused or closed before their deadline";
    EXPECT_EQ(call("GET", "/api/watchlist/health?checkid=after").status, 200);
}

// A multipart body of `files` files of `file_bytes` each, in bytes that do not compress (as
// images do not: the server gives up compressing them at once).
std::string uploadBody(const std::string& boundary, int files, std::size_t file_bytes) {
    std::vector<MultipartPart> parts{{"description", "big", "", ""}};
    std::uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (int i = 0; i < files; ++i) {
        std::string image(file_bytes, '\0');
        for (std::size_t k = 0; k + 8 <= image.size(); k += 8) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            std::memcpy(image.data() + k, &x, 8);
        }
        parts.push_back({"images", std::move(image), "face" + std::to_string(i) + ".png", "image/png"});
    }
    return multipart_body(boundary, parts);
}

TEST_F(FairShare, UploadsStayWithinTheUploadBudget) {
    constexpr std::string_view check = "fair share: uploads";
    const std::string boundary = "share-boundary-9e1c";
    const Headers type{{"Content-Type", "multipart/form-data; boundary=" + boundary}};
    const std::string realm = uniqueId("share-realm");
    const std::string wl = ServiceSuite::insertWatchlist(realm, "faces", 0, 0, 2);
    auto stored = [&](int images) {
        return sql_exec("SELECT count(*) FROM \"watchlist_entries\" WHERE watchlist_id = " + sql_literal(wl) +
                        " AND cardinality(entry) = " + std::to_string(images));
    };
    auto upload = [&](const std::string& body) {
        return http_request(port_, "POST", "/api/watchlist/facial/entry/" + wl,
                            ServiceSuite::headerLogin(writer_, type), body);
    };

    // One upload of 64 MiB in 8 files: once 4.2 times its size.
    {
        start();
        writer_ = ServiceSuite::caller(realm, 2);
        const std::string body = uploadBody(boundary, 8, 8u << 20);
        const long idle = idle_kb();
        reset_peak(pid());
        auto one = upload(body);
        const long peak = peak_kb();
        memory_figures(check, "one upload of 64 MiB", idle, peak, 22 * 64 * kMiB / 10);
        EXPECT_EQ(one.status, 200) << one.body.substr(0, 300);
        EXPECT_LE(peak - idle, 22 * 64 * kMiB / 10);
        EXPECT_EQ(stored(8), "1");
        EXPECT_EQ(svc_->stop(SIGINT, 15s), 0);
    }

    // Four at once, with a budget that lets only some of them hold their images at a time: the
    // others wait for their share. Each needs twice its size while it is sent. The short version
    // sends four uploads of 16 MiB (two fit), the full one four of 64 MiB (three fit): 256 MiB
    // of images take a busy machine's database most of the 10 s a request has.
    const int files = by_mode(4, 8);
    const long upload_mib = by_mode(16, 64);
    const long budget_mib = by_mode(80, 400);
    start({{"DUNMERE_UPLOAD_MEMORY_MIB", std::to_string(budget_mib)}});
    writer_ = ServiceSuite::caller(realm, 2);
    const std::string body = uploadBody(boundary, files, static_cast<std::size_t>(upload_mib << 20) / files);
    const std::string what = "four uploads of " + std::to_string(upload_mib) + " MiB at once";
    const long idle = idle_kb();
    reset_peak(pid());
    std::vector<HttpResponse> answers(4);
    std::vector<long> took(4);
    {
        Threads clients;
        for (int i = 0; i < 4; ++i) {
            clients.spawn([&, i] {
                const auto t0 = Clock::now();
                answers[i] = upload(body);
                took[i] = ms(Clock::now() - t0);
            });
        }
    }
    const long peak = peak_kb();
    figure(check, what + " budget", std::to_string(budget_mib) + " MiB");
    memory_figures(check, what, idle, peak, (budget_mib + 64) * kMiB);
    for (int i = 0; i < 4; ++i) {
        figure(check, what + ", upload " + std::to_string(i + 1),
               std::to_string(answers[i].status) + " after " + std::to_string(took[i]) + " ms");
        EXPECT_EQ(answers[i].status, 200) << answers[i].body.substr(0, 300);
    }
    EXPECT_LE(peak - idle, (budget_mib + 64) * kMiB);
    EXPECT_EQ(stored(files), files == 8 ? "5" : "4");
}

// A stalled upload keeps what it received on disk, not in the upload memory: one realm's stalled
// uploads, however large, leave another realm's upload its turn.
TEST_F(FairShare, StalledUploadsOfOneRealmLeaveAnotherRealmsUploadServed) {
    constexpr std::string_view check = "fair share: stalled uploads";
    const std::string spool = std::filesystem::temp_directory_path() / uniqueId("stall-spool");
    std::filesystem::create_directory(spool);
    struct Cleanup {
        std::string dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{spool};
    start({{"DUNMERE_UPLOAD_MEMORY_MIB", "64"}, {"TMPDIR", spool}});
    const std::string boundary = "stall-boundary-7d2e";
    const Headers type{{"Content-Type", "multipart/form-data; boundary=" + boundary}};
    const std::string stalled_wl = ServiceSuite::insertWatchlist(realm_, "faces", 0, 0, 2);
    const std::string other_realm = uniqueId("share-other");
    const Caller other = ServiceSuite::caller(other_realm, 2);
    const std::string other_wl = ServiceSuite::insertWatchlist(other_realm, "faces", 0, 0, 2);
    const std::string big = uploadBody(boundary, 1, 32u << 20);
    const std::string small = uploadBody(boundary, 1, 1u << 20);
    for (int round = 0; round < by_mode(1, 3); ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        // Two uploads of one realm, all but their last bytes sent, then nothing more.
        std::vector<std::unique_ptr<RawClient>> stalled;
        for (int i = 0; i < 2; ++i) {
            stalled.push_back(std::make_unique<RawClient>(port_));
            Headers h = type;
            h.emplace_back("Content-Length", std::to_string(big.size()));
            ASSERT_TRUE(stalled.back()->send(
                request_head("POST", "/api/watchlist/facial/entry/" + stalled_wl, writer_, h)));
            ASSERT_TRUE(stalled.back()->send(std::string_view(big).substr(0, big.size() - 100)));
        }
        std::this_thread::sleep_for(500ms);
        std::size_t spooled = 0;
        for (const auto& f : std::filesystem::directory_iterator(spool)) spooled += f.is_regular_file();
        const auto t0 = Clock::now();
        auto r = http_request(port_, "POST", "/api/watchlist/facial/entry/" + other_wl,
                              ServiceSuite::headerLogin(other, type), small);
        const long took = ms(Clock::now() - t0);
        figure(check, "spool files of the stalled uploads", std::to_string(spooled));
        figure(check, "other realm's upload of 1 MiB",
               std::to_string(r.status) + " after " + std::to_string(took) + " ms (limit 3000)");
        EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
        EXPECT_LE(took, 3000);
        EXPECT_EQ(spooled, 2u);
    }
}

// Standard output as a pipe the check stops reading, as a stalled journal or a stopped pager
// would: requests wait to log rather than the log queue growing, and no line is lost.
TEST_F(FairShare, StalledStandardOutputMakesRequestsWaitAndLosesNoLine) {
    constexpr std::string_view check = "fair share: stalled standard output";
    constexpr int kConnections = 20;
    constexpr int kPerConnection = 15;    // 300 requests
    constexpr long kLimitKb = 64 * 1000;  // 64 MB
    const std::string fifo = std::filesystem::temp_directory_path() / uniqueId("stdout-fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Cleanup {
        std::string path;
        ~Cleanup() { ::unlink(path.c_str()); }
    } cleanup{fifo};
    // Opened for reading first, so that the service's open for writing does not block.
    const int out = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(out, 0);
    port_ = free_port();
    svc_ = std::make_unique<ServiceProcess>(
        "/bin/sh", std::vector<std::string>{"-c", "exec \"$0\" >\"$1\"", BRIMVALE_BINARY, fifo},
        service_env(port_));
    ASSERT_TRUE(svc_->wait_ready(port_, 20s)) << svc_->err();
    writer_ = ServiceSuite::caller(uniqueId("share-realm"), 2);
    std::this_thread::sleep_for(300ms);

    // What the reader gets, from now on.
    std::mutex mu;
    std::string text;
    std::atomic<bool> reading{false}, done{false};
    std::thread reader([&] {
        char buf[1 << 16];
        while (!done) {
            if (!reading) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const auto n = ::read(out, buf, sizeof buf);
            if (n > 0) {
                std::lock_guard lock(mu);
                text.append(buf, static_cast<std::size_t>(n));
            }
        }
    });
    struct Join {
        std::thread& t;
        std::atomic<bool>& done;
        ~Join() {
            done = true;
            if (t.joinable()) t.join();
        }
    } join{reader, done};
    // The start-up lines first; the stall begins once they are read.
    reading = true;
    std::this_thread::sleep_for(300ms);
    reading = false;
    std::this_thread::sleep_for(100ms);

    const std::string pad(900 * 1024, 'p');
    const long idle = idle_kb();
    reset_peak(pid());
    std::atomic<int> answered{0}, wrong{0};
    Threads clients;
    for (int c = 0; c < kConnections; ++c) {
        clients.spawn([&, c] {
            RawClient client(port_);
            for (int i = 0; i < kPerConnection; ++i) {
                const std::string id = fmt::format("line-{}-{}", c, i);
                if (!client.send("GET /api/watchlist/" + id + "/" + pad + " HTTP/1.1\r\nHost: t\r\n\r\n"))
                    break;
                // The answer is short and comes before the line: read up to its end.
                std::string got;
                char buf[4096];
                while (got.find("\"Unauthorized\"}") == std::string::npos) {
                    pollfd p{client.fd(), POLLIN, 0};
                    if (::poll(&p, 1, 60000) <= 0) break;
                    const auto n = ::recv(client.fd(), buf, sizeof buf, 0);
                    if (n <= 0) break;
                    got.append(buf, static_cast<std::size_t>(n));
                }
                (got.starts_with("HTTP/1.1 401") ? answered : wrong) += 1;
            }
        });
    }
    const auto stall = by_mode(3s, 8s);
    std::this_thread::sleep_for(stall);
    const long peak = peak_kb();
    const int during = answered.load();
    reading = true;
    clients.join();
    // Every request's line, once the reader is back.
    std::set<std::string> seen;
    int lines = 0;
    const auto until = Clock::now() + 30s;
    while (Clock::now() < until) {
        {
            std::lock_guard lock(mu);
            seen.clear();
            lines = 0;
            for (std::size_t at = text.find("line-"); at != std::string::npos;
                 at = text.find("line-", at + 1)) {
                seen.insert(text.substr(at, text.find('/', at) - at));
                ++lines;
            }
        }
        if (lines >= kConnections * kPerConnection) break;
        std::this_thread::sleep_for(50ms);
    }
    figure(check, "requests answered while standard output was not read",
           std::to_string(during) + " of " + std::to_string(kConnections * kPerConnection) + " in " +
               std::to_string(ms(stall)) + " ms");
    memory_figures(check, "stalled", idle, peak, kLimitKb);
    figure(check, "requests answered in all",
           std::to_string(answered.load()) + ", otherwise " + std::to_string(wrong.load()));
    figure(check, "access lines that arrived",
           std::to_string(lines) + ", distinct " + std::to_string(seen.size()));
    EXPECT_LT(during, kConnections * kPerConnection) << "nothing waited: the stall did not stall";
    EXPECT_LE(peak - idle, kLimitKb);
    EXPECT_EQ(answered.load(), kConnections * kPerConnection);
    EXPECT_EQ(lines, kConnections * kPerConnection);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kConnections * kPerConnection));
    EXPECT_EQ(call("GET", "/api/watchlist/health?checkid=after").status, 200);
    EXPECT_EQ(svc_->stop(SIGINT, 15s), 0);
    svc_.reset();
    ::close(out);
}

// Whether the socket has bytes to read or was closed by the service, within `wait`.
bool answered(int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

// Reads what the service sent, until it pauses; false when it closed the connection instead.
bool drain_open(int fd) {
    char buf[4096];
    for (;;) {
        const auto n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

TEST_F(FairShare, AtTheConnectionBoundTheLongestIdleConnectionMakesRoom) {
    constexpr std::string_view check = "fair share: connection bound";
    constexpr int kBound = 50;
    constexpr long kLimitMs = 100;
    start({{"DUNMERE_MAX_CONNECTIONS", std::to_string(kBound)}});
    const std::string ask = "GET /api/watchlist/health HTTP/1.1\r\nHost: t\r\n\r\n";
    // The bound's worth of keep-alive connections, each answered (401) once and idle since, the
    // first the longest.
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < kBound; ++i) {
        idle.push_back(std::make_unique<RawClient>(port_));
        ASSERT_TRUE(idle.back()->send(ask));
        ASSERT_TRUE(answered(idle.back()->fd(), 2000ms)) << i;
        ASSERT_TRUE(drain_open(idle.back()->fd())) << i;
    }
    // Each newcomer is answered at once, an idle connection closed for it: the longest idle.
    const int newcomers = by_mode(10, 40);
    std::vector<long> took;
    std::vector<std::unique_ptr<RawClient>> admitted;
    for (int i = 0; i < newcomers; ++i) {
        const auto t0 = Clock::now();
        admitted.push_back(std::make_unique<RawClient>(port_));
        ASSERT_TRUE(admitted.back()->send(ask));
        const bool got = answered(admitted.back()->fd(), 3000ms);
        took.push_back(ms(Clock::now() - t0));
        ASSERT_TRUE(got) << "newcomer " << i;
        ASSERT_TRUE(drain_open(admitted.back()->fd()));
    }
    std::vector<int> closed;
    for (int i = 0; i < kBound; ++i) {
        if (!drain_open(idle[i]->fd())) closed.push_back(i);
    }
    std::vector<int> oldest(newcomers);
    for (int i = 0; i < newcomers; ++i) oldest[i] = i;
    figure(check, "newcomers at the bound", std::to_string(newcomers));
    figure(check, "newcomer answered, p50 / max",
           std::to_string(percentile(took, 0.5)) + " / " + std::to_string(percentile(took, 1.0)) +
               " ms (limit " + std::to_string(kLimitMs) + ")");
    figure(check, "idle connections closed for them", std::to_string(closed.size()));
    EXPECT_LE(percentile(took, 1.0), kLimitMs);
    EXPECT_EQ(closed, oldest) << "not the connections idle longest";

    // Every open connection busy (half a request each): a newcomer waits in the backlog until one
    // of them ends.
    std::vector<RawClient*> open;
    for (int i = newcomers; i < kBound; ++i) open.push_back(idle[i].get());
    for (auto& c : admitted) open.push_back(c.get());
    for (RawClient* c : open) ASSERT_TRUE(c->send("GET /api/watchlist/health HTTP/1.1\r\n"));
    std::this_thread::sleep_for(200ms);
    RawClient waiting(port_);
    ASSERT_TRUE(waiting.send(ask));
    const bool early = answered(waiting.fd(), 500ms);
    open.front()->close();
    const auto t0 = Clock::now();
    const bool later = answered(waiting.fd(), 3000ms);
    figure(check, "newcomer while all are busy", early ? "answered at once" : "waited");
    figure(check, "newcomer answered after one ended", std::to_string(ms(Clock::now() - t0)) + " ms");
    EXPECT_FALSE(early);
    EXPECT_TRUE(later);
    idle.clear();
    admitted.clear();
    EXPECT_EQ(call("GET", "/api/watchlist/health?checkid=after").status, 200);
}

}  // namespace
}  // namespace brimvale::test::faults
