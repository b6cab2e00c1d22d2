/*
 * Counts answered requests in flat per-worker arrays and turns them into two metric families on a
 * scrape. The constructor fixes the slot numbering from the router's route list, so a match's
 * index or the result of unmatched_slot goes straight into record. That call bumps a status cell,
 * a latency bucket and the slot's time sum in one worker's block; write later adds the blocks up.
 * Routes must be registered before construction, because the index of a later one would land on an
 * unmatched slot.
 */
#include "http/request_metrics.hpp"

#include <array>

namespace brimvale::http {

namespace {

using util::metrics::kLatencyBounds;
using util::metrics::OwnedCounter;

// Status codes 100 to 599 each have a cell; anything else shares the last one.
constexpr unsigned kFirstCode = 100;
constexpr std::size_t kCodeCells = 501;
constexpr std::size_t kOtherCode = kCodeCells - 1;
// One more than there are bounds, for latencies above the last bound.
constexpr std::size_t kBuckets = kLatencyBounds.size() + 1;

constexpr std::array<bhttp::verb, 4> kUnmatchedMethods = {bhttp::verb::get, bhttp::verb::post,
                                                          bhttp::verb::put, bhttp::verb::delete_};

// 200 gives cell 100, 599 gives 499, and both 99 and 600 give 500. Testing the lower bound first
// keeps the unsigned subtraction from wrapping.
std::size_t code_cell(unsigned status) noexcept {
    if (status < kFirstCode || status - kFirstCode >= kOtherCode) return kOtherCode;
    return status - kFirstCode;
}

}  // namespace

// One worker's counts. Allocated apart from the other workers' and aligned, so two workers never
// write the same cache line.
struct alignas(64) RequestMetrics::Block {
    explicit Block(std::size_t slots)
        : codes(std::make_unique<OwnedCounter[]>(slots * kCodeCells)),
          buckets(std::make_unique<OwnedCounter[]>(slots * kBuckets)),
          nanos(std::make_unique<OwnedCounter[]>(slots)) {}

    std::unique_ptr<OwnedCounter[]> codes;    // [slot][code cell]
    std::unique_ptr<OwnedCounter[]> buckets;  // [slot][bucket], not cumulative
    std::unique_ptr<OwnedCounter[]> nanos;    // [slot] latency sum
};

RequestMetrics::RequestMetrics(std::size_t workers, const Router& router) {
    for (const auto& line : router.routes()) {
        const auto blank = line.find(' ');
        labels_.push_back({line.substr(0, blank), line.substr(blank + 1)});
    }
    first_unmatched_ = labels_.size();
    // Pushed in array order with "other" last, because unmatched_slot computes slots from
    // positions in this array.
    for (auto method : kUnmatchedMethods)
        labels_.push_back({std::string(bhttp::to_string(method)), "unmatched"});
    labels_.push_back({"other", "unmatched"});
    for (std::size_t i = 0; i < workers; ++i) blocks_.push_back(std::make_unique<Block>(slots()));
}

// Defined here because destroying blocks_ needs the complete Block type, which the header only
// declares.
RequestMetrics::~RequestMetrics() = default;

// With 10 routes, PUT gets slot 12 and a method outside the list, such as HEAD, gets 14.
std::size_t RequestMetrics::unmatched_slot(bhttp::verb method) const noexcept {
    for (std::size_t i = 0; i < kUnmatchedMethods.size(); ++i)
        if (kUnmatchedMethods[i] == method) return first_unmatched_ + i;
    return first_unmatched_ + kUnmatchedMethods.size();
}

void RequestMetrics::record(std::size_t worker, std::size_t slot, unsigned status,
                            std::chrono::nanoseconds elapsed) noexcept {
    if (worker >= blocks_.size() || slot >= slots()) return;
    Block& b = *blocks_[worker];
    // Status 404 in slot 2 lands at 2 * 501 + 304 = 1306.
    b.codes[slot * kCodeCells + code_cell(status)].add();
    // A negative duration counts as zero; cast to unsigned it would add a huge value to the sum.
    const auto nanos = elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0;
    const double seconds = static_cast<double>(nanos) / 1e9;
    b.buckets[slot * kBuckets + util::metrics::bucket_index(kLatencyBounds, seconds)].add();
    b.nanos[slot].add(nanos);
}

void RequestMetrics::write(util::metrics::TextWriter& w) const {
    using util::metrics::Label;
    w.family(kRequests, "counter", "Requests answered, by method, route pattern and status code.");
    for (std::size_t slot = 0; slot < slots(); ++slot) {
        for (std::size_t cell = 0; cell < kCodeCells; ++cell) {
            std::uint64_t n = 0;
            for (const auto& b : blocks_) n += b->codes[slot * kCodeCells + cell].value();
            // Codes that were not seen produce no sample, which keeps 501 cells per slot from
            // flooding the output.
            if (n == 0) continue;
            const std::string code = cell == kOtherCode ? "other" : std::to_string(kFirstCode + cell);
            const Label labels[] = {
                {"method", labels_[slot].method}, {"route", labels_[slot].pattern}, {"code", code}};
            w.sample(kRequests, labels, n);
        }
    }

    w.family(
        kDuration, "histogram",
        "Time from the start of a request until its answer was ready to send, by method and route pattern.");
    for (std::size_t slot = 0; slot < slots(); ++slot) {
        std::array<std::uint64_t, kBuckets> counts{};
        std::uint64_t total = 0, nanos = 0;
        for (const auto& b : blocks_) {
            for (std::size_t i = 0; i < kBuckets; ++i) counts[i] += b->buckets[slot * kBuckets + i].value();
            nanos += b->nanos[slot].value();
        }
        for (auto c : counts) total += c;
        if (total == 0) continue;
        const Label labels[] = {{"method", labels_[slot].method}, {"route", labels_[slot].pattern}};
        // The sum stays in integer nanoseconds until here, so rounding happens once and not per
        // request.
        w.histogram(kDuration, labels, kLatencyBounds, counts, static_cast<double>(nanos) / 1e9);
    }
}

}  // namespace brimvale::http
