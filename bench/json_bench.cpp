// Record-form JSON of a large watchlist: writing, reading, and the base64 of one image.
#include <benchmark/benchmark.h>

#include <string>

#include "models/json.hpp"
#include "service/adapter.hpp"

namespace models = brimvale::models;
namespace json = brimvale::util::json;

namespace {

// Times the JSON code on a generated watchlist of 1000 entries and, separately, base64 on one
// binary image. big_watchlist builds the same data on every call, and encode turns it into the
// text that the read benchmark parses. Setup stays outside the timed loops, while output strings
// are created afresh inside them, so their allocation is part of the result.
models::Watchlist big_watchlist(int entries) {
    models::Watchlist wl;
    wl.Id = "7c1e4a52-3f0b-4d7e-9a0c-5b2d8e6f1a90";
    wl.TypeId = 1;
    wl.RealmId = "00000000-0000-0000-0000-000000000054";
    wl.Name = "Plates of interest";
    wl.Description = "Vehicles to flag at the gates";
    wl.Threshold = 0.7f;
    wl.Action = "alert";
    wl.TTLDays = 30;
    // Entries starts out unset; it needs an empty list before the loop can push through it.
    wl.Entries.emplace();
    for (int i = 0; i < entries; ++i) {
        models::WatchlistEntry e;
        // Starting at 100000 keeps the ids equally long: 1000 entries run from e100000 to e100999.
        e.Id = "e" + std::to_string(100000 + i);
        e.WatchlistId = "wl-1";
        e.Description = "entry <" + std::to_string(i) + ">";
        e.Entry = std::vector<std::string>{"AB-" + std::to_string(1000 + i) + "-CD"};
        e.SubentryQty = 1;
        e.ExpireDate = brimvale::util::Time{1714550400 + i, 250000000, 0};
        wl.Entries->push_back(std::move(e));
    }
    return wl;
}

std::string encode(const models::Watchlist& wl) {
    std::string out;
    json::Writer w(out);
    models::write_json(w, wl);
    return out;
}

void BM_WriteWatchlist1000(benchmark::State& state) {
    const auto wl = big_watchlist(1000);
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out;
        json::Writer w(out);
        models::write_json(w, wl);
        bytes += out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    // Encodes once more, after timing, to report the size of one document rather than the running
    // total.
    state.counters["body_bytes"] = static_cast<double>(encode(wl).size());
}
BENCHMARK(BM_WriteWatchlist1000);

void BM_ReadWatchlist1000(benchmark::State& state) {
    const std::string body = encode(big_watchlist(1000));
    for (auto _ : state) {
        // A new object per iteration keeps entries from an earlier parse out of this one.
        models::Watchlist wl;
        auto st = models::read_json(body, wl);
        if (!st) state.SkipWithError(st.error().message().c_str());
        benchmark::DoNotOptimize(wl.Entries);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadWatchlist1000);

void BM_WriteEntryAdapters1000(benchmark::State& state) {
    const auto wl = big_watchlist(1000);
    for (auto _ : state) {
        // Built inside the loop, so converting the entries is timed along with writing them.
        auto adapters = brimvale::service::EntryListAdapter(*wl.Entries);
        std::string out;
        json::Writer w(out);
        w.begin_array();
        for (const auto& a : adapters) brimvale::service::write_json(w, a);
        w.end_array();
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_WriteEntryAdapters1000);

void BM_Base64Image100K(benchmark::State& state) {
    std::string image(100 * 1024, '\0');
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 31 + (i >> 7));
    for (auto _ : state) {
        std::string out;
        json::Writer w(out);
        w.base64(image);
        benchmark::DoNotOptimize(out.data());
    }
    // Counts the 102400 input bytes; the base64 text is about a third longer.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_Base64Image100K);

}  // namespace

BENCHMARK_MAIN();
