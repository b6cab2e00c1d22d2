// Multipart upload parsing as the facial upload sees it: three 100 KiB images arriving from the
// socket in 16 KiB pieces.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "http/multipart.hpp"

namespace mp = brimvale::http::multipart;

namespace {

const std::string kBoundary = "----FormBoundary7MA4YWxkTrZu0gW";
constexpr std::size_t kChunk = 16 << 10;

// Binary content with the byte mix of compressed images: every value, CR and LF included.
std::string noise(std::size_t n, std::uint32_t seed) {
    std::string out(n, '\0');
    for (char& c : out) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

std::string upload_body() {
    std::string body =
        "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"description\"\r\n\r\nlobby\r\n";
    for (int i = 0; i < 3; ++i) {
        body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"images\"; filename=\"img" +
                std::to_string(i) + ".png\"\r\nContent-Type: image/png\r\n\r\n";
        body += noise(100 << 10, 7 + i);
        body += "\r\n";
    }
    return body + "--" + kBoundary + "--\r\n";
}

// Arg 0: without the Content-Length hint, 1: with it.
void BM_MultipartThreeFiles(benchmark::State& state) {
    const std::string body = upload_body();
    const bool hinted = state.range(0) != 0;
    for (auto _ : state) {
        mp::Parser p(kBoundary);
        if (hinted) p.size_hint(body.size());
        for (std::size_t at = 0; at < body.size(); at += kChunk) {
            if (!p.feed(std::string_view(body).substr(at, kChunk))) state.SkipWithError("feed failed");
        }
        if (!p.finish()) state.SkipWithError("finish failed");
        mp::Form form = p.take();
        if (form.files.size() != 3) state.SkipWithError("files lost");
        benchmark::DoNotOptimize(form.files.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_MultipartThreeFiles)->Arg(0)->Arg(1);

// The same upload with a budget too small for any file: everything streams to temporary files.
void BM_MultipartThreeFilesSpooled(benchmark::State& state) {
    const std::string body = upload_body();
    mp::Limits limits;
    limits.max_memory = 1 << 10;
    for (auto _ : state) {
        mp::Parser p(kBoundary, limits);
        for (std::size_t at = 0; at < body.size(); at += kChunk) {
            if (!p.feed(std::string_view(body).substr(at, kChunk))) state.SkipWithError("feed failed");
        }
        if (!p.finish()) state.SkipWithError("finish failed");
        mp::Form form = p.take();
        if (form.files.size() != 3 || form.files[0].in_memory()) state.SkipWithError("not spooled");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_MultipartThreeFilesSpooled);

// Long part headers arriving one byte per read, as a slow or hostile client can send them.
void BM_MultipartTrickledHeaders(benchmark::State& state) {
    std::string body;
    for (int i = 0; i < 20; ++i) {
        body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"images\"; filename=\"" +
                std::string(15 << 10, 'n') + "\"\r\n\r\nx\r\n";
    }
    body += "--" + kBoundary + "--\r\n";
    for (auto _ : state) {
        mp::Parser p(kBoundary);
        for (char c : body) {
            if (!p.feed(std::string_view(&c, 1))) state.SkipWithError("feed failed");
        }
        if (!p.finish()) state.SkipWithError("finish failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_MultipartTrickledHeaders);

}  // namespace

BENCHMARK_MAIN();
