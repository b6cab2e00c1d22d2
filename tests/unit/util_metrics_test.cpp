/*
 * Checks the text that the metrics helpers produce for label values, numbers, whole families and
 * histograms, and the choice of a latency bucket. The helpers and the writer add to a string the
 * caller owns, so each case starts with an empty one and compares the result exactly. Histogram
 * cases pass plain per-bucket counts and expect running totals in the output. The last test ties
 * observed values to the bucket positions those counts use.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "util/metrics.hpp"

namespace metrics = brimvale::util::metrics;
using metrics::Label;

namespace {

TEST(MetricsText, EscapesLabelValues) {
    struct Case {
        std::string in;
        std::string want;
    };
    // Escaping works character by character: the row holding a backslash, a quote and a line feed
    // turns three characters into six, two for each.
    const Case cases[] = {
        {"/api/watchlist/entry/:watchlistID", "/api/watchlist/entry/:watchlistID"},
        {R"(C:\path)", R"(C:\\path)"},
        {R"(say "hi")", R"(say \"hi\")"},
        {"two\nlines", R"(two\nlines)"},
        {"\\\"\n", R"(\\\"\n)"},
        {"tab\there, caf\xc3\xa9", "tab\there, caf\xc3\xa9"},  // only the three are escaped
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string out;
        metrics::append_label_value(out, c.in);
        EXPECT_EQ(out, c.want) << c.in;
    }
}

TEST(MetricsText, FormatsValues) {
    struct Case {
        double in;
        std::string want;
    };
    // Expected values are text, so the NaN row can be compared even though NaN never equals
    // itself. The rows also pin where the notation changes: 0.0005 and 1e20 stay plain, while
    // -0.00001 and 1e21 take an exponent.
    const Case cases[] = {
        {0, "0"},
        {1, "1"},
        {0.005, "0.005"},
        {2.5, "2.5"},
        {0.1 + 0.2, "0.30000000000000004"},  // shortest text that reads back exactly
        {0.0005, "0.0005"},
        {1e-9, "1e-09"},
        {-0.00001, "-1e-05"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {18446744073709551616.0, "18446744073709551616"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::nan(""), "NaN"},
    };
    for (const auto& c : cases) {
        std::string out;
        metrics::append_value(out, c.in);
        EXPECT_EQ(out, c.want);
    }
}

TEST(MetricsText, WritesFamiliesAndSamples) {
    std::string out;
    metrics::TextWriter w(out);
    // Help text escapes the backslash and the line feed but leaves quotes alone, unlike the label
    // value below, where the quotes are escaped too.
    w.family("x_total", "counter", "Help with a \\ backslash,\na line feed and \"quotes\".");
    const Label labels[] = {{"method", "GET"}, {"route", "/a \"b\"\n"}};
    // The largest 64-bit value must keep its last digit; going through a double would round it up
    // to 18446744073709551616.
    w.sample("x_total", labels, std::uint64_t{18446744073709551615u});
    // With an empty label span the name is followed directly by the value, without braces.
    w.sample("x_total", std::span<const Label>{}, std::int64_t{-3});
    w.sample("x_total", std::span<const Label>{}, 0.25);
    EXPECT_EQ(out,
              "# HELP x_total Help with a \\\\ backslash,\\na line feed and \"quotes\".\n"
              "# TYPE x_total counter\n"
              "x_total{method=\"GET\",route=\"/a \\\"b\\\"\\n\"} 18446744073709551615\n"
              "x_total -3\n"
              "x_total 0.25\n");
}

TEST(MetricsText, HistogramBucketsAreCumulativeWithSumAndCount) {
    const double bounds[] = {0.1, 1, 2.5};
    struct Case {
        std::vector<std::uint64_t> counts;  // per bucket, +Inf last
        double sum;
        std::string want;
    };
    // In the first case the counts 2, 3, 0, 1 add up to 2, 5, 5, 6, so an empty bucket repeats the
    // total before it, and the +Inf bucket equals h_count.
    const Case cases[] = {
        {{2, 3, 0, 1},
         12.75,
         "h_bucket{route=\"/r\",le=\"0.1\"} 2\n"
         "h_bucket{route=\"/r\",le=\"1\"} 5\n"
         "h_bucket{route=\"/r\",le=\"2.5\"} 5\n"
         "h_bucket{route=\"/r\",le=\"+Inf\"} 6\n"
         "h_sum{route=\"/r\"} 12.75\n"
         "h_count{route=\"/r\"} 6\n"},
        {{0, 0, 0, 0},
         0,
         "h_bucket{route=\"/r\",le=\"0.1\"} 0\n"
         "h_bucket{route=\"/r\",le=\"1\"} 0\n"
         "h_bucket{route=\"/r\",le=\"2.5\"} 0\n"
         "h_bucket{route=\"/r\",le=\"+Inf\"} 0\n"
         "h_sum{route=\"/r\"} 0\n"
         "h_count{route=\"/r\"} 0\n"},
        {{0, 0, 0, 4},
         40,
         "h_bucket{route=\"/r\",le=\"0.1\"} 0\n"
         "h_bucket{route=\"/r\",le=\"1\"} 0\n"
         "h_bucket{route=\"/r\",le=\"2.5\"} 0\n"
         "h_bucket{route=\"/r\",le=\"+Inf\"} 4\n"
         "h_sum{route=\"/r\"} 40\n"
         "h_count{route=\"/r\"} 4\n"},
    };
    const Label labels[] = {{"route", "/r"}};
    for (const auto& c : cases) {
        std::string out;
        metrics::TextWriter w(out);
        // Three bounds need four counts. The sum is passed separately because bucket counts cannot
        // give it back.
        w.histogram("h", labels, bounds, c.counts, c.sum);
        EXPECT_EQ(out, c.want);
    }

    // Without labels of its own a series carries only le.
    std::string out;
    metrics::TextWriter w(out);
    const std::uint64_t counts[] = {1, 0, 0, 0};
    w.histogram("h", {}, bounds, counts, 0.05);
    EXPECT_EQ(out.substr(0, out.find('\n')), "h_bucket{le=\"0.1\"} 1");
    EXPECT_NE(out.find("\nh_sum 0.05\nh_count 1\n"), std::string::npos) << out;
}

TEST(MetricsText, BucketIndexUsesInclusiveUpperBounds) {
    const double bounds[] = {0.001, 0.01, 1};
    struct Case {
        double seconds;
        std::size_t want;
    };
    // A value equal to a bound belongs to that bound's bucket: 0.01 gives 1, and 0.0010001 has
    // just passed the first bound. Values above the last bound give 3, the number of bounds, which
    // is the +Inf position.
    const Case cases[] = {
        {0, 0}, {0.001, 0}, {0.0010001, 1}, {0.01, 1}, {0.5, 2}, {1, 2}, {1.0000001, 3}, {1e9, 3},
    };
    for (const auto& c : cases) EXPECT_EQ(metrics::bucket_index(bounds, c.seconds), c.want) << c.seconds;

    // The service's own bounds are increasing, so the cumulative buckets are too.
    for (std::size_t i = 1; i < metrics::kLatencyBounds.size(); ++i)
        EXPECT_LT(metrics::kLatencyBounds[i - 1], metrics::kLatencyBounds[i]);
}

}  // namespace
