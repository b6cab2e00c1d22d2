/*
 * Drives RequestMetrics through its recording and text output and checks the scrape that comes
 * out. The fixture registers three routes first, because the metrics object is built from a router
 * and its slots are the route indexes that matching returns, plus extra slots for requests that
 * matched nothing. Each test records requests as worker, slot, status and duration, writes the
 * scrape into a string, and parses it into a map so whole sets of series can be compared.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "http/request_metrics.hpp"
#include "http/router.hpp"

namespace brimvale::http {
namespace {

using namespace std::chrono_literals;

// Completes at once without touching the context. The tests here need routes for their patterns
// and indexes, and no handler is run.
Handler noop() {
    return [](Context&) -> asio::awaitable<void> { co_return; };
}

// "series value" lines of a scrape, keyed by the series text; comment lines are left out.
std::map<std::string, std::string> samples(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        // Splitting at the last blank keeps any blank inside a label value in the key, since the
        // sample value is the final word.
        auto blank = line.rfind(' ');
        out[line.substr(0, blank)] = line.substr(blank + 1);
    }
    return out;
}

std::map<std::string, std::string> with_prefix(const std::map<std::string, std::string>& all,
                                               const std::string& prefix) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : all)
        if (k.starts_with(prefix)) out[k] = v;
    return out;
}

// GoogleTest builds a new fixture for each test, so the routes are in place before a test body
// constructs its RequestMetrics from the router.
class RequestMetricsTest : public ::testing::Test {
protected:
    RequestMetricsTest() {
        router.add(bhttp::verb::get, "/a", noop());
        router.add(bhttp::verb::get, "/a/:id", noop());
        router.add(bhttp::verb::put, "/a/:id", noop());
    }
    std::size_t slot_of(bhttp::verb method, std::string_view path) {
        auto m = router.match(method, path);
        // The check is non-fatal because the function returns a value, which ASSERT macros do not
        // allow. After a failed match slot 0 is returned and the test carries on.
        EXPECT_TRUE(m.has_value()) << path;
        return m ? m->index : 0;
    }
    Router router;
};

TEST_F(RequestMetricsTest, CountsByRoutePatternAndStatusSummedOverWorkers) {
    RequestMetrics m(2, router);
    const auto get_a = slot_of(bhttp::verb::get, "/a");
    const auto put_a = slot_of(bhttp::verb::put, "/a/7");
    // The two workers record into the same series on purpose: 200 on "/a" gets two from worker 0
    // and one from worker 1, so the scrape must show 3.
    m.record(0, get_a, 200, 1ms);
    m.record(0, get_a, 200, 1ms);
    m.record(1, get_a, 200, 3s);
    m.record(1, get_a, 404, 0ms);
    m.record(0, put_a, 400, 2ms);
    m.record(1, slot_of(bhttp::verb::put, "/a/other-id"), 400, 2ms);  // same pattern, same series
    m.record(0, m.unmatched_slot(bhttp::verb::get), 404, 1ms);
    m.record(1, m.unmatched_slot(bhttp::verb::get), 301, 1ms);
    // PATCH and the unknown verb are expected to share the method label "other", while GET and
    // DELETE keep their own.
    m.record(0, m.unmatched_slot(bhttp::verb::patch), 404, 1ms);
    m.record(1, m.unmatched_slot(bhttp::verb::unknown), 400, 1ms);
    m.record(0, m.unmatched_slot(bhttp::verb::delete_), 700, 1ms);  // outside 100..599
    m.record(1, m.unmatched_slot(bhttp::verb::delete_), 99, 1ms);

    std::string text;
    util::metrics::TextWriter w(text);
    m.write(w);
    const auto all = samples(text);

    // The whole map is compared, so a missing series fails and so does an extra one, such as a
    // zero-valued line for a status that never occurred.
    const std::map<std::string, std::string> want = {
        {R"(brimvale_http_requests_total{method="GET",route="/a",code="200"})", "3"},
        {R"(brimvale_http_requests_total{method="GET",route="/a",code="404"})", "1"},
        {R"(brimvale_http_requests_total{method="PUT",route="/a/:id",code="400"})", "2"},
        {R"(brimvale_http_requests_total{method="GET",route="unmatched",code="404"})", "1"},
        {R"(brimvale_http_requests_total{method="GET",route="unmatched",code="301"})", "1"},
        {R"(brimvale_http_requests_total{method="other",route="unmatched",code="404"})", "1"},
        {R"(brimvale_http_requests_total{method="other",route="unmatched",code="400"})", "1"},
        {R"(brimvale_http_requests_total{method="DELETE",route="unmatched",code="other"})", "2"},
    };
    EXPECT_EQ(with_prefix(all, "brimvale_http_requests_total"), want) << text;

    const std::string h = "brimvale_http_request_duration_seconds";
    const std::string get_a_labels = R"(method="GET",route="/a")";
    // Buckets are cumulative and include their upper bound. Of 0 ms, 1 ms, 1 ms and 3 s, only the
    // first is within 0.0005, the two 1 ms requests join at exactly 0.001 to make 3, and the 3 s
    // one first counts at 5. The sum is 0 + 0.001 + 0.001 + 3 = 3.002 seconds, over all statuses.
    const std::map<std::string, std::string> want_get_a = {
        {h + "_bucket{" + get_a_labels + R"(,le="0.0005"})", "1"},
        {h + "_bucket{" + get_a_labels + R"(,le="0.001"})", "3"},
        {h + "_bucket{" + get_a_labels + R"(,le="0.0025"})", "3"},
        {h + "_bucket{" + get_a_labels + R"(,le="0.005"})", "3"},
        {h + "_bucket{" + get_a_labels + R"(,le="0.01"})", "3"},
        {h + "_bucket{" + get_a_labels + R"(,le="0.025"})", "3"},
        {h + "_bucket{" + get_a_labels + R"(,le="0.05"})", "3"},
        {h + "_bucket{" + get_a_labels + R"(,le="0.1"})", "3"},
        {h + "_bucket{" + get_a_labels + R"(,le="0.25"})", "3"},
        {h + "_bucket{" + get_a_labels + R"(,le="0.5"})", "3"},
        {h + "_bucket{" + get_a_labels + R"(,le="1"})", "3"},
        {h + "_bucket{" + get_a_labels + R"(,le="2.5"})", "3"},
        {h + "_bucket{" + get_a_labels + R"(,le="5"})", "4"},
        {h + "_bucket{" + get_a_labels + R"(,le="10"})", "4"},
        {h + "_bucket{" + get_a_labels + R"(,le="+Inf"})", "4"},
        {h + "_sum{" + get_a_labels + "}", "3.002"},
        {h + "_count{" + get_a_labels + "}", "4"},
    };
    // The closing quote in get_a_labels keeps "/a/:id" out, and searching for the labels anywhere
    // in the key lets one filter catch the bucket, sum and count lines.
    std::map<std::string, std::string> got_get_a;
    for (const auto& [k, v] : all)
        if (k.starts_with(h) && k.find(get_a_labels) != std::string::npos) got_get_a[k] = v;
    EXPECT_EQ(got_get_a, want_get_a);

    // A route nobody called has no series; every histogram's count is its slot's request total.
    EXPECT_EQ(text.find(R"(method="GET",route="/a/:id")"), std::string::npos);
    EXPECT_EQ(all.at(h + R"(_count{method="PUT",route="/a/:id"})"), "2");
    EXPECT_EQ(all.at(h + R"(_count{method="DELETE",route="unmatched"})"), "2");
    EXPECT_EQ(all.at(h + R"(_count{method="other",route="unmatched"})"), "2");

    EXPECT_NE(text.find("# TYPE brimvale_http_requests_total counter\n"), std::string::npos);
    EXPECT_NE(text.find("# TYPE brimvale_http_request_duration_seconds histogram\n"), std::string::npos);
}

TEST_F(RequestMetricsTest, NothingRecordedWritesOnlyTheFamilyHeaders) {
    // With three workers the valid indexes are 0 to 2, so 3 is the first one past the end.
    RequestMetrics m(3, router);
    m.record(3, 0, 200, 1ms);    // no such worker: ignored
    m.record(0, 100, 200, 1ms);  // no such slot: ignored
    std::string text;
    util::metrics::TextWriter w(text);
    m.write(w);
    EXPECT_TRUE(samples(text).empty()) << text;
}

}  // namespace
}  // namespace brimvale::http
