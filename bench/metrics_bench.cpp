// What the metrics cost: counting one answered request on its worker (the request path), and one
// scrape that sums the workers' counts into the exposition text (the metrics thread).

#include <benchmark/benchmark.h>

#include <chrono>

#include "http/request_metrics.hpp"
#include "http/router.hpp"

namespace http = brimvale::http;
namespace bhttp = boost::beast::http;

namespace {

// The service's route table shape: 21 routes.
http::Router routes() {
    http::Router r;
    auto noop = [](http::Context&) -> boost::asio::awaitable<void> { co_return; };
    for (int i = 0; i < 21; ++i) r.add(bhttp::verb::get, "/api/watchlist/route" + std::to_string(i), noop);
    return r;
}

void BM_RecordRequest(benchmark::State& state) {
    http::RequestMetrics m(4, routes());
    std::size_t i = 0;
    for (auto _ : state) {
        m.record(1, i % 21, i % 7 == 0 ? 404 : 200, std::chrono::microseconds(i % 900));
        ++i;
    }
}
// The request path reads the clock once more to time the request.
void BM_ClockRead(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(http::Clock::now());
}
BENCHMARK(BM_ClockRead);
BENCHMARK(BM_RecordRequest);

void BM_Scrape(benchmark::State& state) {
    const auto workers = static_cast<std::size_t>(state.range(0));
    http::RequestMetrics m(workers, routes());
    // Every route answered with a few statuses on every worker.
    for (std::size_t w = 0; w < workers; ++w)
        for (std::size_t slot = 0; slot < 21; ++slot)
            for (unsigned code : {200u, 400u, 401u, 404u, 500u})
                m.record(w, slot, code, std::chrono::milliseconds(3));
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out;
        brimvale::util::metrics::TextWriter w(out);
        m.write(w);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Scrape)->Arg(2)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
