// The operators' metrics port of the real binary: what it counts under a concurrent load on
// several routes, how its error counters follow failed PostgreSQL and Redis calls, what else the
// port answers, and how a bad DUNMERE_METRICS_PORT stops the start.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

#include "integration/service_fixture.hpp"

namespace brimvale::test {
namespace {

using Env = std::map<std::string, std::string>;
using Samples = std::map<std::string, double>;  // series text -> value

// Both names serve as prefixes as well as full names: the histogram's series are found by adding
// _bucket, _count or _sum to kDuration.
constexpr char kRequests[] = "brimvale_http_requests_total";
constexpr char kDuration[] = "brimvale_http_request_duration_seconds";

// Parses a scrape in the text exposition format; every line must be a HELP or TYPE comment or
// one sample "series value". The first malformed line is reported through `problem`.
Samples parseExposition(const std::string& text, std::string* problem) {
    // On a problem the samples read so far are returned, so callers must look at `problem` before
    // they rely on the map.
    Samples out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) continue;
        // The split is at the last blank, because a quoted label value may itself contain blanks.
        // In a labelled line the character before that blank must be the closing brace, so a
        // trailing timestamp there counts as malformed, and so does an empty line.
        const auto blank = line.rfind(' ');
        const auto brace = line.find('{');
        const bool labelled = brace != std::string::npos;
        if (blank == std::string::npos || blank == 0 || (labelled && line[blank - 1] != '}')) {
            *problem = "malformed line: " + line;
            return out;
        }
        const std::string value = line.substr(blank + 1);
        char* end = nullptr;
        const double v = std::strtod(value.c_str(), &end);
        // strtod must stop at the terminator, so "12x" is refused. The empty check is needed
        // separately: with nothing to convert, `end` stays at the start, which is already the
        // terminator.
        if (value.empty() || *end != '\0') {
            *problem = "bad value: " + line;
            return out;
        }
        // emplace does not overwrite, so a series text seen twice is reported instead of hiding
        // its first value.
        if (!out.emplace(line.substr(0, blank), v).second) {
            *problem = "duplicate series: " + line;
            return out;
        }
    }
    return out;
}

// The label set of a series ("{...}" without the braces) and one label's value.
std::string labelsOf(const std::string& series) {
    auto open = series.find('{');
    if (open == std::string::npos) return "";
    // Takes off the opening brace and the last character, which must be the closing brace. For
    // m{a="b"} the size is 8 and the brace is at 1, so 5 characters remain: a="b".
    return series.substr(open + 1, series.size() - open - 2);
}
std::string labelValue(const std::string& series, const std::string& name) {
    // The search is for plain text and takes the first hit, so the name asked for must not also be
    // the tail of an earlier label's name. Values come back as written, with escapes left in, and
    // a missing label gives an empty string.
    const std::string key = name + "=\"";
    auto at = series.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return series.substr(at, series.find('"', at) - at);
}

// When the request itself fails, status stays 0 and problem holds the transport error. An answer
// with another status than 200 is not a problem by itself, so callers check the status separately.
struct Scrape {
    int status = 0;
    std::string contentType;
    Samples samples;
    std::string problem;  // empty when the scrape is well formed and its histograms consistent
};

// Histograms: buckets cumulative (never decreasing with le), +Inf equal to _count.
std::string histogramProblem(const Samples& s) {
    // Each group holds (le, value) pairs of one histogram.
    std::map<std::string, std::vector<std::pair<double, double>>> buckets;  // labels without le
    for (const auto& [series, value] : s) {
        if (!series.starts_with(std::string(kDuration) + "_bucket{")) continue;
        std::string labels = labelsOf(series);
        const std::string le = labelValue(series, "le");
        // Cuts from le onwards, so le has to be the last label and follow another one. What
        // remains must equal the label text of the matching _count and _sum series exactly, as it
        // is used to look them up below.
        labels = labels.substr(0, labels.find(",le=\""));
        // A huge finite number stands in for +Inf so that this bucket sorts behind every real
        // bound.
        buckets[labels].emplace_back(le == "+Inf" ? 1e300 : std::strtod(le.c_str(), nullptr), value);
    }
    for (auto& [labels, list] : buckets) {
        // The samples arrive in text order, where +Inf comes before the digits and 10 before 2.5.
        // Only after sorting by the numeric bound can neighbours be compared and the last element
        // be taken as the +Inf bucket.
        std::sort(list.begin(), list.end());
        for (std::size_t i = 1; i < list.size(); ++i)
            if (list[i].second < list[i - 1].second) return "buckets decrease for " + labels;
        // The list is never empty here, since a group comes into being together with its first
        // bucket.
        auto count = s.find(std::string(kDuration) + "_count{" + labels + "}");
        if (count == s.end()) return "no _count for " + labels;
        if (list.back().second != count->second) return "+Inf bucket differs from _count for " + labels;
        if (s.find(std::string(kDuration) + "_sum{" + labels + "}") == s.end())
            return "no _sum for " + labels;
    }
    return "";
}

// Fetches and checks one scrape without failing the test itself, so it can also be called from the
// scraper thread, which collects problems for the main thread to report.
Scrape scrape(int port) {
    Scrape out;
    auto res = try_http_request(port, "GET", "/metrics");
    if (!res) {
        out.problem = res.error();
        return out;
    }
    out.status = res->status;
    out.contentType = res->header("Content-Type");
    out.samples = parseExposition(res->body, &out.problem);
    // Histograms are checked only after a complete parse; a map cut short at a bad line would also
    // report missing _count or _sum series and hide the real cause.
    if (out.problem.empty()) out.problem = histogramProblem(out.samples);
    return out;
}

Samples withPrefix(const Samples& s, const std::string& prefix) {
    Samples out;
    for (const auto& [k, v] : s)
        if (k.starts_with(prefix)) out[k] = v;
    return out;
}

// A missing series reads as 0. That gives the right difference for a counter that first appears
// after the earlier scrape, and makes a counter that vanishes look like one that went down.
double value(const Samples& s, const std::string& series) {
    auto it = s.find(series);
    return it == s.end() ? 0 : it->second;
}

// Series are compared as whole strings, so the label order and quoting here must be just what the
// service prints.
std::string requestSeries(const std::string& method, const std::string& route, int code) {
    return std::string(kRequests) + "{method=\"" + method + "\",route=\"" + route + "\",code=\"" +
           std::to_string(code) + "\"}";
}

class MetricsSuite : public ServiceSuite {
public:
    // Hides the base class's static set-up, so this suite runs a service process of its own with
    // the metrics port switched on.
    static void SetUpTestSuite() {
        port_ = free_port();
        // One process has to listen on both ports, so the second is drawn again while it equals
        // the first.
        do metricsPort_ = free_port();
        while (metricsPort_ == port_);
        Env env = service_env(port_);
        env["DUNMERE_METRICS_PORT"] = std::to_string(metricsPort_);
        proc_ = std::make_unique<ServiceProcess>(env);
        ASSERT_TRUE(proc_->wait_ready(port_)) << proc_->err();
        // Both listeners must answer before a test runs, because the tests scrape at once.
        ASSERT_TRUE(proc_->wait_ready(metricsPort_)) << proc_->err();
    }

    static inline int metricsPort_ = 0;
};

// All counts are differences between a scrape before and one after the load, so requests made by
// earlier tests in the same process do not disturb them.
TEST_F(MetricsSuite, CountsAddUpUnderConcurrentLoad) {
    const std::string realm = uniqueId("realm");
    const Caller admin = caller(realm, 3);
    const std::string wl = insertWatchlist(realm, "metrics-load");

    struct Case {
        std::string method, target;
        bool login;
        std::string body;
        int status;
        std::string labelMethod, route;  // the series it must be counted in
    };
    const std::string p = "/api/watchlist";
    // The cases cover both ways a route is labelled. A path that fits a pattern is counted under
    // the pattern even when the id does not exist, while paths without a route, the trailing slash
    // redirect included, share the label "unmatched". No two cases fall into the same series.
    const std::vector<Case> cases = {
        {"GET", p + "/health", true, "", 200, "GET", p + "/health"},
        {"GET", p + "/health", false, "", 401, "GET", p + "/health"},
        {"GET", p + "/watchlist/" + wl, true, "", 200, "GET", p + "/watchlist/:watchlistID"},
        {"GET", p + "/watchlist/" + uniqueId("missing"), true, "", 404, "GET", p + "/watchlist/:watchlistID"},
        {"POST", p + "/watchlist", true, "{", 400, "POST", p + "/watchlist"},
        {"GET", p + "/entry/" + wl, true, "", 200, "GET", p + "/entry/:watchlistID"},
        {"GET", p + "/nothing", true, "", 404, "GET", "unmatched"},
        {"GET", p + "/watchlist/", false, "", 301, "GET", "unmatched"},
        {"DELETE", p + "/nothing", true, "", 404, "DELETE", "unmatched"},
    };
    constexpr int kThreads = 4;
    constexpr int kRounds = 9;

    const Scrape before = scrape(metricsPort_);
    ASSERT_EQ(before.problem, "");

    std::atomic<int> unexpected{0};
    std::atomic<bool> loadDone{false};
    // One list per thread, so no lock is needed; the main thread reads them only after the joins.
    std::vector<std::string> mismatches[kThreads];
    std::vector<std::thread> load;
    for (int t = 0; t < kThreads; ++t) {
        load.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                for (std::size_t i = 0; i < cases.size(); ++i) {
                    // The thread number shifts the starting case, so different routes are hit at
                    // the same time while each thread still sends every case once a round. Thread
                    // 1 starts with case 1 and ends the round with case 0.
                    const Case& c = cases[(i + t) % cases.size()];
                    auto res = try_http_request(port(), c.method, c.target,
                                                c.login ? headerLogin(admin) : Headers{}, c.body);
                    if (!res || res->status != c.status) {
                        ++unexpected;
                        mismatches[t].push_back(c.method + " " + c.target + ": " +
                                                (res ? std::to_string(res->status) : res.error()));
                    }
                }
            }
        });
    }

    // Scrapes while the load runs: each well formed, and no counter ever goes down.
    int scrapes = 0;
    // The scraper alone touches these while it runs; the main thread looks at them again only
    // after joining it.
    std::vector<std::string> scrapeProblems;
    Samples last = withPrefix(before.samples, kRequests);
    std::thread scraper([&] {
        while (!loadDone.load()) {
            Scrape s = scrape(metricsPort_);
            ++scrapes;
            if (!s.problem.empty()) scrapeProblems.push_back(s.problem);
            if (s.status != 200) scrapeProblems.push_back("status " + std::to_string(s.status));
            Samples now = withPrefix(s.samples, kRequests);
            // Going through the previous scrape rather than the new one also catches a series that
            // has disappeared, while series that are new are accepted.
            for (const auto& [series, v] : last)
                if (value(now, series) < v) scrapeProblems.push_back("went down: " + series);
            last = std::move(now);
            std::this_thread::sleep_for(10ms);
        }
    });
    // The flag is set only once all load threads are done, so that scraping spans the whole load,
    // and it must be set before the scraper is joined or that join would never return.
    for (auto& t : load) t.join();
    loadDone = true;
    scraper.join();

    EXPECT_EQ(unexpected.load(), 0);
    for (const auto& m : mismatches)
        for (const auto& line : m) ADD_FAILURE() << line;
    EXPECT_GE(scrapes, 1);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(scrapeProblems.empty()) << scrapeProblems.front();

    const Scrape after = scrape(metricsPort_);
    ASSERT_EQ(after.problem, "");
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.contentType, "text/plain; version=0.0.4; charset=utf-8");

    // Exactly what was sent, per method, route pattern and status; nothing else moved.
    std::map<std::string, double> want;
    // 4 threads times 9 rounds give 36 requests per case. Adding instead of assigning keeps the
    // sum right should two cases ever share a series.
    for (const auto& c : cases) want[requestSeries(c.labelMethod, c.route, c.status)] += kThreads * kRounds;
    std::map<std::string, double> got;
    for (const auto& [series, v] : withPrefix(after.samples, kRequests)) {
        const double delta = v - value(before.samples, series);
        // Unmoved series are left out, so comparing the whole maps finds both a missing count and
        // a count in a series nobody asked for.
        if (delta != 0) got[series] = delta;
    }
    EXPECT_EQ(got, want);

    // Every request is in the latency histogram of its route, and only there.
    const double sent = static_cast<double>(kThreads * kRounds * cases.size());
    double histogramTotal = 0;
    std::map<std::string, double> perRoute;  // "method route" -> requests
    // The histogram has no status label, so the counts of all statuses of a route are added up:
    // GET on the health route expects 36 answers with 200 and 36 with 401, together 72.
    for (const auto& [series, v] : want)
        perRoute[labelValue(series, "method") + " " + labelValue(series, "route")] += v;
    for (const auto& [series, v] : withPrefix(after.samples, std::string(kDuration) + "_count")) {
        const double delta = v - value(before.samples, series);
        histogramTotal += delta;
        // Looking up a route that was not requested inserts 0, so a histogram that moved without a
        // request fails here.
        EXPECT_EQ(delta, perRoute[labelValue(series, "method") + " " + labelValue(series, "route")])
            << series;
    }
    // The loop sees only series present in the scrape; a route whose histogram is missing
    // altogether shows up in this total.
    EXPECT_EQ(histogramTotal, sent);

    // Every leased connection went back; nobody waits; nothing failed.
    EXPECT_EQ(value(after.samples, "brimvale_db_pool_connections_in_use"), 0);
    EXPECT_EQ(value(after.samples, "brimvale_db_pool_waiting"), 0);
    // An absent series reads as 0, so this check also proves that the gauge is really exported.
    EXPECT_GE(value(after.samples, "brimvale_db_pool_connections_max"), 1);
    EXPECT_EQ(value(after.samples, "brimvale_postgres_errors_total"),
              value(before.samples, "brimvale_postgres_errors_total"));
    EXPECT_EQ(value(after.samples, "brimvale_redis_errors_total"),
              value(before.samples, "brimvale_redis_errors_total"));
}

// A Redis command in the wire protocol.
std::string resp(const std::vector<std::string>& args) {
    // An array header with the number of arguments, then each argument with its length in bytes:
    // AUTH with pw becomes *2, $4, AUTH, $2, pw, each ended by CRLF.
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const auto& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return out;
}

TEST_F(MetricsSuite, ErrorCountersFollowFailedPostgresAndRedisCalls) {
    const std::string realm = uniqueId("realm");
    const Caller admin = caller(realm, 3);
    const Scrape before = scrape(metricsPort_);
    ASSERT_EQ(before.problem, "");

    // A session key holding a hash: GET answers with an error reply, and the caller gets 401.
    const std::string session = uniqueId("wrongtype");
    // Authentication holds for one connection, so both commands travel in the same exchange.
    const std::string reply = raw_exchange(
        services().redis_port,
        resp({"AUTH", services().redis_password}) + resp({"HSET", "SESSION:" + session, "f", "v"}), 500ms);
    // +OK answers AUTH and :1 says that one new field was stored. Without the hash in place the
    // requests below would get their 401 for another reason and the error counter would not move.
    ASSERT_EQ(reply, "+OK\r\n:1\r\n");
    constexpr int kRedisFailures = 3;
    for (int i = 0; i < kRedisFailures; ++i) {
        auto res = http_request(port(), "GET", "/api/watchlist/health", {{"Cookie", "PHPSESSID=" + session}});
        EXPECT_EQ(res.status, 401);
    }
    redis_del("SESSION:" + session);

    // The service's role loses the right to read the types: the statement fails on the server.
    const std::string role = services().pg_user;
    sql_exec("REVOKE SELECT ON \"watchlist_type\" FROM " + role);
    // The destructor gives the right back even when an ASSERT leaves the test early; otherwise
    // later tests using this role could not read the types.
    struct Regrant {
        std::string role;
        ~Regrant() { sql_exec("GRANT ALL ON \"watchlist_type\" TO " + role); }
    } regrant{role};
    constexpr int kPgFailures = 2;
    for (int i = 0; i < kPgFailures; ++i) {
        auto res = call("GET", "/api/watchlist/types", admin);
        EXPECT_EQ(res.status, 500) << res.body;
    }

    const Scrape after = scrape(metricsPort_);
    ASSERT_EQ(after.problem, "");
    auto delta = [&](const std::string& series) {
        return value(after.samples, series) - value(before.samples, series);
    };
    // Exact equality means one failed call is counted once, and the request counters show that the
    // same failures were answered with 401 and 500.
    EXPECT_EQ(delta("brimvale_redis_errors_total"), kRedisFailures);
    EXPECT_EQ(delta("brimvale_postgres_errors_total"), kPgFailures);
    EXPECT_EQ(delta(requestSeries("GET", "/api/watchlist/health", 401)), kRedisFailures);
    EXPECT_EQ(delta(requestSeries("GET", "/api/watchlist/types", 500)), kPgFailures);
}

TEST_F(MetricsSuite, OnlyGetMetricsOnTheMetricsPortAndNoMetricsOnTheApiPort) {
    EXPECT_NE(process().err().find("metrics listening on 127.0.0.1:" + std::to_string(metricsPort_)),
              std::string::npos)
        << process().err();

    struct Case {
        std::string method, target, body;
        int status;
    };
    // The query is ignored, but the path must match exactly and with its case. A trailing slash
    // gets 404 here, not the redirect the API port gives, and another method on /metrics gets 404
    // too.
    const Case cases[] = {
        {"GET", "/metrics", "", 200},
        {"GET", "/metrics?name[]=x", "", 200},
        {"GET", "/metrics/", "", 404},
        {"GET", "/Metrics", "", 404},
        {"GET", "/", "", 404},
        {"GET", "/api/watchlist/health", "", 404},
        {"POST", "/metrics", "x=1", 404},
        {"PUT", "/metrics", "", 404},
        {"DELETE", "/metrics", "", 404},
    };
    for (const auto& c : cases) {
        auto res = http_request(metricsPort_, c.method, c.target, {}, c.body);
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
        if (c.status == 200) {
            EXPECT_EQ(res.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
            EXPECT_NE(res.body.find("# TYPE brimvale_http_requests_total counter\n"), std::string::npos);
        } else {
            EXPECT_EQ(res.body, "404 page not found") << c.method << " " << c.target;
        }
    }

    // Requests beyond the small limits, malformed or ambiguously framed, are refused and the
    // connection closed.
    const std::string chunk = std::string(5000, 'c');
    struct Refusal {
        std::string bytes;
        int status;
    };
    // The oversized body is sent once with a length and once in chunks, since the limit must hold
    // for both framings. The request carrying both Content-Length and Transfer-Encoding is refused
    // although its body is empty, because the two headers disagree about where it ends.
    const Refusal refusals[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(9000, 'a') + "\r\n\r\n", 431},
        {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'), 413},
        {"POST /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" + chunk +
             "\r\n0\r\n\r\n",
         413},
        {"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: "
         "chunked\r\n\r\n0\r\n\r\n",
         400},
        {"NOT A REQUEST\r\n\r\n", 400},
    };
    for (const auto& r : refusals) {
        const std::string got = raw_exchange(metricsPort_, r.bytes, 2s);
        auto refused = parse_http_response(got);
        ASSERT_TRUE(refused.has_value()) << refused.error() << ": " << got;
        EXPECT_EQ(refused->status, r.status) << r.bytes.substr(0, 60);
        // After a refusal the server cannot tell where the next request would begin, so the
        // connection must not be reused.
        EXPECT_EQ(refused->header("Connection"), "close");
    }

    // Scrapers keep their connection: two requests on one connection get two answers.
    const std::string twice =
        "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\nGET /nothing HTTP/1.1\r\nHost: x\r\nConnection: "
        "close\r\n\r\n";
    // Both requests are written at once, and the second asks for the close that ends the exchange.
    // The first answer must open the stream; the second is searched for, as the length of the
    // metrics body varies.
    const std::string both = raw_exchange(metricsPort_, twice, 2s);
    EXPECT_EQ(both.find("HTTP/1.1 200 OK\r\n"), 0u) << both.substr(0, 200);
    EXPECT_NE(both.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos);

    // The API port knows nothing of /metrics.
    const Caller c = caller(uniqueId("realm"), 3);
    auto api = call("GET", "/metrics", c);
    EXPECT_EQ(api.status, 404);
    EXPECT_EQ(api.body, "404 page not found");
}

// Uses no shared fixture, because each case needs a process started with its own setting.
TEST(MetricsStartup, PortSettingDecidesWhetherAndWhereMetricsListen) {
    const int port = free_port();
    struct Case {
        std::string value;
        int exit;  // after SIGINT when it starts, else the exit status
        std::string stderrHas;
    };
    // The bad values fail at different stages: abc is no integer and stops the reading of the
    // configuration, 70000 is an integer but above the highest port 65535 and fails at listening,
    // and the API's own port is valid but already taken by the same process. The system's wording
    // after "bind: " is left open.
    const Case cases[] = {
        {"abc", 1,
         "Error reading config: loading configuration: assigning DUNMERE_METRICS_PORT to MetricsPort: "
         "converting 'abc' to type int64"},
        {"70000", 1, "Failed to start service: listen tcp 127.0.0.1:70000: invalid port"},
        {std::to_string(port), 1,
         "Failed to start service: listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: "},
        {"", 0, ""},  // off
    };
    for (const auto& c : cases) {
        Env env = service_env(port);
        env["DUNMERE_METRICS_PORT"] = c.value;
        ServiceProcess p(env);
        int status;
        // A good setting must bring the API up and then end cleanly on SIGINT; a bad one must make
        // the process exit without being told to.
        if (c.exit == 0) {
            ASSERT_TRUE(p.wait_ready(port)) << p.err();
            status = p.stop(SIGINT);
            EXPECT_EQ(p.err().find("metrics listening"), std::string::npos) << p.err();
        } else {
            status = p.wait_exit(15s);
        }
        EXPECT_EQ(status, c.exit) << "'" << c.value << "': " << p.err();
        EXPECT_NE(p.err().find(c.stderrHas), std::string::npos) << "'" << c.value << "': " << p.err();
    }
}

}  // namespace
}  // namespace brimvale::test
