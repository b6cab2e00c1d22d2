// The codecs on the request path: bytea arrays in both wire forms, the response head, percent
// decoding of paths and the access log line.
#include <benchmark/benchmark.h>

#include <boost/beast/http/string_body.hpp>
#include <string>
#include <vector>

#include "http/access_log.hpp"
#include "http/response_head.hpp"
#include "http/url.hpp"
#include "pg/pg.hpp"

namespace pg = brimvale::pg;
namespace http = brimvale::http;

namespace {

// Each benchmark builds its input once before the timed loop, so the loop measures the codec call
// and the upkeep of its result. The three bytea array benchmarks share the images from
// three_images and report throughput in raw image bytes, which makes their figures comparable; the
// others report time alone. DoNotOptimize keeps the compiler from dropping results that nothing
// else reads.
std::vector<std::string> three_images() {
    std::vector<std::string> images;
    for (int n = 0; n < 3; ++n) {
        std::string image(100 * 1024, '\0');
        // As 31 is odd, i * 31 runs through all 256 byte values; the shift then stops the pattern
        // repeating every 256 bytes. With n = 0, byte 0 is 0 but byte 256 is 2.
        for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 31 + (i >> 7) + n);
        images.push_back(std::move(image));
    }
    return images;
}

void BM_ByteaArrayHexEncode(benchmark::State& state) {
    auto images = three_images();
    for (auto _ : state) {
        auto text = pg::encode_bytea_array(images);
        benchmark::DoNotOptimize(text.data());
    }
    // Counts 307200 image bytes per iteration, not encoded bytes, so it must change together with
    // the sizes in three_images.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 3 * 100 * 1024));
}
BENCHMARK(BM_ByteaArrayHexEncode);

void BM_ByteaArrayBinaryEncode(benchmark::State& state) {
    auto images = three_images();
    for (auto _ : state) {
        auto bytes = pg::encode_bytea_array_binary(images);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 3 * 100 * 1024));
}
BENCHMARK(BM_ByteaArrayBinaryEncode);

void BM_ByteaArrayHexDecode(benchmark::State& state) {
    // Encoding stays outside the loop; only decoding is timed.
    auto text = pg::encode_bytea_array(three_images());
    for (auto _ : state) {
        auto decoded = pg::decode_bytea_array(text);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 3 * 100 * 1024));
}
BENCHMARK(BM_ByteaArrayHexDecode);

void BM_ResponseHead(benchmark::State& state) {
    boost::beast::http::response<boost::beast::http::string_body> res{boost::beast::http::status::ok, 11};
    res.set(boost::beast::http::field::content_type, "application/json; charset=utf-8");
    res.set(boost::beast::http::field::date, "Thu, 17 Dec 2026 03:00:00 GMT");
    // Sets the header field only; the body stays empty.
    res.content_length(257);
    std::string out;
    for (auto _ : state) {
        // Clearing normally keeps the string's capacity, so later iterations reuse the buffer.
        out.clear();
        http::append_response_head(out, res);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_ResponseHead);

void BM_PercentDecodePath(benchmark::State& state) {
    std::string path =
        "/api/watchlist/facial/entry/d1000000-0000-0000-0000-000000000002/"
        "d2000000-0000-0000-0000-000000000004/1";
    for (auto _ : state) {
        auto decoded = http::percent_decode(path, false);
        benchmark::DoNotOptimize(decoded);
    }
}
BENCHMARK(BM_PercentDecodePath);

void BM_AccessLine(benchmark::State& state) {
    http::AccessRecord r;
    r.status = 200;
    r.elapsed = std::chrono::microseconds(1234);
    r.client = "127.0.0.1";
    r.method = "GET";
    r.path = "/api/watchlist/watchlist/d1000000-0000-0000-0000-000000000001";
    for (auto _ : state) {
        auto line = http::format_access_line(r, false);
        benchmark::DoNotOptimize(line.data());
    }
}
BENCHMARK(BM_AccessLine);

}  // namespace

BENCHMARK_MAIN();
