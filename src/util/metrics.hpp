#pragma once
// Operator metrics: counts kept by the one thread that owns them and read by a scrape on another,
// and the text exposition format (version 0.0.4) a scrape answers in.
//
// Each worker keeps its own counts, so the request path never takes a lock or a locked
// read-modify-write: the owner loads and stores with relaxed order, and a scrape sums what the
// workers hold at that moment.

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brimvale::util::metrics {

// A monotonic count written by one thread only.
class OwnedCounter {
public:
    void add(std::uint64_t n = 1) noexcept {
        value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value_{0};
};

// A level that goes up and down, written by one thread only.
class OwnedGauge {
public:
    void add(std::int64_t n) noexcept {
        value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    std::int64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> value_{0};
};

// Upper bounds, in seconds, of the request latency histogram: from the sub-millisecond answers
// of a warm pool up to the 10 s write time-out.
inline constexpr std::array<double, 14> kLatencyBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                          0.1,    0.25,  0.5,    1,     2.5,  5,     10};

// Index of the bucket `seconds` falls in: the first bound it does not exceed, or bounds.size()
// for the +Inf bucket.
std::size_t bucket_index(std::span<const double> bounds, double seconds) noexcept;

struct Label {
    std::string_view name;
    std::string_view value;
};

// The exposition media type a scrape answers with.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Appends samples in the text exposition format to one string. A family's HELP and TYPE lines
// come first and once; its samples follow without other families in between.
class TextWriter {
public:
    explicit TextWriter(std::string& out) : out_(out) {}

    // "# HELP name help" and "# TYPE name type" (counter, gauge, histogram).
    void family(std::string_view name, std::string_view type, std::string_view help);
    void sample(std::string_view name, std::span<const Label> labels, std::uint64_t value);
    void sample(std::string_view name, std::span<const Label> labels, std::int64_t value);
    void sample(std::string_view name, std::span<const Label> labels, double value);
    // One histogram series: a cumulative name_bucket per bound plus le="+Inf", then name_sum and
    // name_count. `counts` holds the non-cumulative count of each bucket, the +Inf one last
    // (bounds.size() + 1 entries).
    void histogram(std::string_view name, std::span<const Label> labels, std::span<const double> bounds,
                   std::span<const std::uint64_t> counts, double sum);

private:
    void series(std::string_view name, std::span<const Label> labels, const Label* extra = nullptr);

    std::string& out_;
};

// A label value as it stands between the quotes: backslash, double quote and line feed escaped.
void append_label_value(std::string& out, std::string_view value);
// A sample value: shortest text that reads back as the same double; +Inf, -Inf, NaN.
void append_value(std::string& out, double value);

}  // namespace brimvale::util::metrics
