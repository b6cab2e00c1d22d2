#pragma once
// A process-wide budget of bytes, shared by every worker thread: what all requests together may
// hold of one kind of memory (upload content, request headers). Takers that may wait queue in
// order of arrival, each on its own worker's executor, and are woken there when their share is
// free; takers that may not wait get a plain yes or no, and never pass anyone in the queue.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "http/multipart.hpp"

namespace brimvale::http {

class MemoryBudget final : public multipart::MemoryPool {
public:
    using Clock = std::chrono::steady_clock;

    explicit MemoryBudget(std::uint64_t limit) : limit_(limit) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // Takes `bytes` when they fit under `ceiling` (at most the limit) and nobody is waiting.
    bool try_take(std::uint64_t bytes, std::uint64_t ceiling) noexcept;
    bool try_take(std::uint64_t bytes) noexcept override { return try_take(bytes, limit_); }
    void give_back(std::uint64_t bytes) noexcept override;

    // Waits for `bytes` until `deadline`, in order of arrival; false when the deadline came first
    // (nothing is taken then). A need larger than the whole budget is granted once nothing else is
    // held, so that it runs alone rather than never.
    boost::asio::awaitable<bool> take(std::uint64_t bytes, Clock::time_point deadline);

    std::uint64_t limit() const noexcept { return limit_; }
    std::uint64_t in_use() const noexcept;

private:
    struct Waiter;
    // Grants the waiters at the head of the queue that fit now; the caller holds the mutex and
    // wakes the returned ones after letting go of it.
    void grant(std::deque<std::shared_ptr<Waiter>>& woken);
    static void wake(std::deque<std::shared_ptr<Waiter>>& woken);

    const std::uint64_t limit_;
    mutable std::mutex mutex_;
    std::uint64_t used_ = 0;
    std::deque<std::shared_ptr<Waiter>> queue_;
};

// Bytes taken from a budget, given back when this goes away.
class BudgetShare {
public:
    BudgetShare() = default;
    explicit BudgetShare(MemoryBudget* budget) : budget_(budget) {}
    ~BudgetShare() { release(); }
    BudgetShare(BudgetShare&& other) noexcept;
    BudgetShare& operator=(BudgetShare&& other) noexcept;
    BudgetShare(const BudgetShare&) = delete;
    BudgetShare& operator=(const BudgetShare&) = delete;

    // Counts bytes taken elsewhere (try_take, take) as held by this share.
    void add(std::uint64_t bytes) noexcept { held_ += bytes; }
    std::uint64_t held() const noexcept { return held_; }
    void release() noexcept;

private:
    MemoryBudget* budget_ = nullptr;
    std::uint64_t held_ = 0;
};

}  // namespace brimvale::http
