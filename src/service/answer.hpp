#pragma once
// Answers written while they are made: the envelope of a list whose items are encoded one after
// another and sent in slices, the memory answers in the making take from the process's budget,
// and the updates poll's entries grouped under their watchlists as they arrive.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/budget.hpp"
#include "http/context.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/offload.hpp"
#include "util/spool.hpp"

namespace brimvale::service {

namespace asio = boost::asio;
using http::Context;

// What one answer being made holds while it streams: what the server keeps of it before it
// chooses between a whole answer and a chunked one, the slice being encoded, and the database
// client's buffer for the row being read.
inline constexpr std::uint64_t kAnswerShare = 256 * 1024;
// A slice of an answer is sent once it holds this much.
inline constexpr std::size_t kAnswerSlice = 64 * 1024;
// An answer up to this size is kept whole when the budget has room for it now, and goes out once
// the request has given its database connection back: a client that reads slowly then holds
// no connection (most lists are this small). Beyond it, or without the room, the answer goes out
// while its rows are read, from its first 64 KiB on.
inline constexpr std::uint64_t kKeptAnswer = 1u << 20;
// A row this large is decoded and encoded on the thread pool rather than on the event loop.
inline constexpr std::size_t kLargeRow = 512 * 1024;

// The one place answers take memory from the process's budget of answers in the making: `bytes`
// for the answer of `c`, waiting its turn until shortly before its deadline when `wait`, else only
// when they are free now. nullopt when they could not be had.
asio::awaitable<std::optional<http::BudgetShare>> takeAnswerMemory(http::MemoryBudget& budget, Context& c,
                                                                   std::uint64_t bytes, bool wait);
// Adds `bytes` to `share` when they are free now.
bool growAnswerMemory(http::MemoryBudget& budget, http::BudgetShare& share, std::uint64_t bytes);

// The error of an answer that found no memory before its deadline (answered 500, code 15050).
util::Error noAnswerMemory(const http::MemoryBudget& budget, std::uint64_t bytes);

// Lets the event loop run other work whenever a millisecond has passed since it last did: a long
// run of rows that are all at hand already would otherwise hold up every other request of the
// worker until it ends.
class Slicer {
public:
    asio::awaitable<void> step();

private:
    std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
    unsigned steps_ = 0;
};

// {"code":200,"data":[item,...],"error":""}, byte for byte what StatusOK writes for the whole
// list, written while the items are made. Small answers still go out whole (see
// Context::kBufferedAnswer).
class ListAnswer {
public:
    // `share` is what the answer holds of `budget` (kAnswerShare at least); it stays with the
    // request until the answer is sent.
    ListAnswer(Context& c, http::MemoryBudget& budget, http::BudgetShare share);
    ListAnswer(const ListAnswer&) = delete;
    ListAnswer& operator=(const ListAnswer&) = delete;

    // The writer of the items; text() is where it writes, for items already encoded.
    util::json::Writer& writer() noexcept { return w_; }
    std::string& text() noexcept { return out_; }
    // After an item (or part of one): sends the slice once it is full and gives the event loop its
    // turn now and then. A failure (the client gone, the deadline) has cut the answer already.
    asio::awaitable<util::Status> flush();
    // Encodes an item the way `encode` does: here, or for a row of kLargeRow or more on `pool`.
    // Nothing is sent until flush().
    template <class Encode>
    asio::awaitable<void> encode(asio::thread_pool* pool, std::size_t rowBytes, Encode encode) {
        if (pool != nullptr && rowBytes >= kLargeRow) {
            co_await util::offload(*pool, [&] { encode(w_); });
        } else {
            encode(w_);
        }
    }
    // Closes the list and the envelope and ends the answer.
    asio::awaitable<void> finish();
    // Making the answer failed: while nothing has gone out it is answered as any failure
    // (respondError); afterwards the answer is cut, and the error goes to the access log.
    void fail(const util::Error& err);

private:
    // A value the writer refused (a number that is not finite): answered as writeJson does.
    bool refused();

    Context& c_;
    http::MemoryBudget& budget_;
    http::BudgetShare* share_;  // kept by the request (Context::answer_memory)
    bool askedToKeep_ = false;
    std::string out_;
    util::json::Writer w_;
    Slicer slicer_;
    bool failed_ = false;
};

// The entries of an updates poll, grouped under their watchlists as they arrive, in any order:
// each entry is kept as its final JSON text, one after another, and each watchlist knows the runs
// of that text that are its own (consecutive entries of one watchlist are one run). Past
// `memory` bytes the text goes to a temporary file, which nothing outlives.
class GroupedEntries {
public:
    GroupedEntries(std::size_t watchlists, std::uint64_t memory) : runs_(watchlists), memory_(memory) {}

    // Adds the JSON text of one entry of watchlist `index`.
    util::Status add(std::size_t index, std::string_view json);
    // Everything is in: what is still in memory goes to the file, if there is one.
    util::Status seal();
    // Appends to `out` the entries of watchlist `index`, comma-separated, at most about `piece`
    // bytes at a time: `sink` is called after every piece (and may send it).
    template <class Sink>
    asio::awaitable<util::Status> write(std::size_t index, std::string& out, std::size_t piece, Sink sink) {
        bool first = true;
        for (const Run& r : runs_[index]) {
            if (!first) out.push_back(',');
            first = false;
            for (std::uint64_t done = 0; done < r.length;) {
                const std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(piece, r.length - done));
                if (auto st = copy(r.offset + done, n, out); !st) co_return st;
                done += n;
                if (auto st = co_await sink(); !st) co_return st;
            }
        }
        co_return util::Status{};
    }
    bool spooled() const noexcept { return file_.is_open(); }
    std::uint64_t bytes() const noexcept { return size_; }

private:
    struct Run {
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };
    util::Status copy(std::uint64_t offset, std::size_t length, std::string& out) const;

    std::vector<std::vector<Run>> runs_;
    std::uint64_t memory_;
    std::string text_;  // in memory: everything, or what is not in the file yet
    util::SpoolFile file_;
    std::uint64_t size_ = 0;       // bytes added in all
    std::size_t last_ = SIZE_MAX;  // the watchlist of the entry added last
};

}  // namespace brimvale::service
