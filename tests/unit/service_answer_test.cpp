// The updates poll's grouping of entries that arrive in any order, in memory and in a temporary file.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <map>

#include "service/answer.hpp"

namespace brimvale::service {
namespace {

// What each watchlist gets back, as `write` hands it over in pieces of `piece` bytes.
std::vector<std::string> readBack(GroupedEntries& g, std::size_t watchlists, std::size_t piece, int& sinks) {
    std::vector<std::string> out(watchlists);
    asio::io_context io;
    for (std::size_t i = 0; i < watchlists; ++i) {
        auto one = [&, i]() -> asio::awaitable<util::Status> {
            co_return co_await g.write(i, out[i], piece, [&]() -> asio::awaitable<util::Status> {
                ++sinks;
                co_return util::Status{};
            });
        };
        auto fut = asio::co_spawn(io, one(), asio::use_future);
        io.run();
        io.restart();
        EXPECT_TRUE(fut.get());
    }
    return out;
}

TEST(GroupedEntries, EachWatchlistGetsItsOwnEntriesInTheOrderTheyCameWhereverTheyAreKept) {
    // Entries of three watchlists, interleaved and in runs, one of them long; watchlist 3 gets none.
    std::vector<std::pair<std::size_t, std::string>> arrivals;
    for (int i = 0; i < 200; ++i)
        arrivals.emplace_back(static_cast<std::size_t>(i % 3), "{\"n\":" + std::to_string(i) + "}");
    for (int i = 200; i < 260; ++i) arrivals.emplace_back(1, "{\"n\":" + std::to_string(i) + "}");
    arrivals.emplace_back(2, "{\"big\":\"" + std::string(200000, 'b') + "\"}");
    arrivals.emplace_back(0, "{\"n\":999}");
    std::vector<std::string> expected(4);
    for (const auto& [w, json] : arrivals) expected[w] += (expected[w].empty() ? "" : ",") + json;

    struct Case {
        std::string name;
        std::uint64_t memory;
        bool spooled;
    };
    const std::vector<Case> cases = {
        {"in memory", 16u << 20, false},
        {"spooled from the first entry", 0, true},
        {"spooled past a bound", 4096, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GroupedEntries g(4, c.memory);
        for (const auto& [w, json] : arrivals) ASSERT_TRUE(g.add(w, json));
        ASSERT_TRUE(g.seal());
        EXPECT_EQ(g.spooled(), c.spooled);
        int sinks = 0;
        EXPECT_EQ(readBack(g, 4, 1000, sinks), expected);
        // The long entry comes in pieces of the size asked for, each handed over on its own.
        EXPECT_GE(sinks, 200);
    }
}

}  // namespace
}  // namespace brimvale::service
