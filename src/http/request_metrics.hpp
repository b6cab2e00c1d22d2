#pragma once
// Requests answered, by route and status, and how long they took, counted per worker thread.
// A worker writes only its own block (relaxed stores, no locks), a scrape sums the blocks.
//
// Requests are counted by the route pattern they matched ("/api/watchlist/entry/:watchlistID"),
// never by their raw path, so the number of series stays bounded whatever callers send; requests
// that match no route (unknown paths, trailing-slash redirects, malformed requests) share the route
// "unmatched", split only by a small fixed set of methods.

#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "http/router.hpp"
#include "util/metrics.hpp"

namespace brimvale::http {

namespace bhttp = boost::beast::http;

class RequestMetrics {
public:
    // A slot per route of `router`, in its registration order (a match's index is its slot), and
    // the unmatched ones.
    RequestMetrics(std::size_t workers, const Router& router);
    ~RequestMetrics();
    RequestMetrics(const RequestMetrics&) = delete;
    RequestMetrics& operator=(const RequestMetrics&) = delete;

    // The slot of a request that matched no route.
    std::size_t unmatched_slot(bhttp::verb method) const noexcept;

    // Counts one answered request on `worker`'s block; only that worker's thread may call it.
    void record(std::size_t worker, std::size_t slot, unsigned status,
                std::chrono::nanoseconds elapsed) noexcept;

    // Appends the request counter and the latency histogram, summed over the workers. Safe to call
    // from any thread while the workers record.
    void write(util::metrics::TextWriter& w) const;

    static constexpr std::string_view kRequests = "brimvale_http_requests_total";
    static constexpr std::string_view kDuration = "brimvale_http_request_duration_seconds";

private:
    struct Block;
    struct Route {
        std::string method;
        std::string pattern;
    };
    std::size_t slots() const noexcept { return labels_.size(); }

    std::vector<Route> labels_;  // one per slot: the routes, then the unmatched methods
    std::size_t first_unmatched_ = 0;
    std::vector<std::unique_ptr<Block>> blocks_;
};

}  // namespace brimvale::http
