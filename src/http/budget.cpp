/*
 * Shares a limited number of bytes between coroutines on different worker threads, queued takers
 * being served in order. take books its bytes at once or queues a waiter and sleeps on a timer
 * until the deadline; give_back lowers the count, grants waiters from the front and cancels their
 * timers to wake them. The count, the queue and the granted flags are used only under the mutex.
 * BudgetShare gives back what it holds when released or overwritten.
 */
#include "http/budget.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace brimvale::http {

namespace asio = boost::asio;

// One queued taker. Its timer runs on the taker's own worker: a grant from another thread posts
// the cancellation there rather than touching the timer itself.
struct MemoryBudget::Waiter {
    Waiter(asio::any_io_executor ex, std::uint64_t n) : timer(std::move(ex)), bytes(n) {}
    asio::steady_timer timer;
    const std::uint64_t bytes;
    bool granted = false;  // under the budget's mutex
};

bool MemoryBudget::try_take(std::uint64_t bytes, std::uint64_t ceiling) noexcept {
    std::lock_guard lock(mutex_);
    // Refuses while anyone is queued, so it cannot overtake a waiter. Testing bytes > ceiling
    // first keeps the subtraction from wrapping; with a ceiling of 100, 40 bytes fit while at most
    // 60 are used.
    if (!queue_.empty() || bytes > ceiling || used_ > ceiling - bytes) return false;
    used_ += bytes;
    return true;
}

void MemoryBudget::give_back(std::uint64_t bytes) noexcept {
    if (bytes == 0) return;
    std::deque<std::shared_ptr<Waiter>> woken;
    {
        std::lock_guard lock(mutex_);
        used_ = bytes > used_ ? 0 : used_ - bytes;
        grant(woken);
    }
    wake(woken);
}

std::uint64_t MemoryBudget::in_use() const noexcept {
    std::lock_guard lock(mutex_);
    return used_;
}

void MemoryBudget::grant(std::deque<std::shared_ptr<Waiter>>& woken) {
    while (!queue_.empty()) {
        auto& w = queue_.front();
        const bool fits = w->bytes <= limit_ && used_ <= limit_ - w->bytes;
        // A request above the limit is admitted once nothing is in use, or it would block the
        // queue until its deadline; used_ then exceeds limit_ for a while.
        if (!fits && used_ != 0) break;
        used_ += w->bytes;
        w->granted = true;
        woken.push_back(std::move(w));
        queue_.pop_front();
    }
}

void MemoryBudget::wake(std::deque<std::shared_ptr<Waiter>>& woken) {
    // The lambda's copy of the pointer keeps the waiter alive until the cancel has run, even if
    // take has already returned.
    for (auto& w : woken) asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
}

asio::awaitable<bool> MemoryBudget::take(std::uint64_t bytes, Clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(ex, bytes);
    {
        std::lock_guard lock(mutex_);
        const bool fits = bytes <= limit_ && used_ <= limit_ - bytes;
        if (queue_.empty() && (fits || used_ == 0)) {
            used_ += bytes;
            co_return true;
        }
        queue_.push_back(waiter);
    }
    waiter->timer.expires_at(deadline);
    co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::deque<std::shared_ptr<Waiter>> woken;
    bool granted = false;
    {
        std::lock_guard lock(mutex_);
        // The flag decides, not the timer's result: a grant may arrive just as the deadline
        // passes, and its bytes are already counted, so returning false would leave them booked.
        granted = waiter->granted;
        if (!granted) {
            for (auto it = queue_.begin(); it != queue_.end(); ++it) {
                if (*it == waiter) {
                    queue_.erase(it);
                    break;
                }
            }
            // It may have been the one holding up those behind it.
            grant(woken);
        }
    }
    wake(woken);
    co_return granted;
}

// The source is left empty so that the same bytes are not given back twice.
BudgetShare::BudgetShare(BudgetShare&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), held_(std::exchange(other.held_, 0)) {}

BudgetShare& BudgetShare::operator=(BudgetShare&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        held_ = std::exchange(other.held_, 0);
    }
    return *this;
}

void BudgetShare::release() noexcept {
    if (budget_ != nullptr && held_ > 0) budget_->give_back(held_);
    held_ = 0;
}

}  // namespace brimvale::http
