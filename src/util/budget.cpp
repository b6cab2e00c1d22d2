#include "util/budget.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace brimvale::util {

namespace asio = boost::asio;

// One queued taker. Its timer runs on the taker's own worker: a grant from another thread posts
// the cancellation there rather than touching the timer itself.
struct MemoryBudget::Waiter {
    Waiter(asio::any_io_executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
    bool granted = false;  // under the budget's mutex
};

MemoryBudget::MemoryBudget(FairShare::Limits limits) : limit_(limits.capacity), share_(limits) {}

MemoryBudget::MemoryBudget(std::uint64_t limit) : MemoryBudget(FairShare::Limits{limit, 0, limit}) {}

bool MemoryBudget::try_take(std::string_view tenant, Work work, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    return share_.try_take({tenant, bytes, work, Clock::time_point::max()});
}

void MemoryBudget::give_back(std::string_view tenant, std::uint64_t bytes) {
    if (bytes == 0) return;
    Woken woken;
    {
        std::lock_guard lock(mutex_);
        share_.give_back(tenant, bytes);
        serve(woken);
    }
    wake(woken);
}

void MemoryBudget::add(std::string_view tenant, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    share_.add(tenant, bytes);
}

std::uint64_t MemoryBudget::in_use() const {
    std::lock_guard lock(mutex_);
    return share_.in_use();
}

std::uint64_t MemoryBudget::held(std::string_view tenant) const {
    std::lock_guard lock(mutex_);
    return share_.held(tenant);
}

std::size_t MemoryBudget::waiting() const {
    std::lock_guard lock(mutex_);
    return share_.waiting();
}

bool MemoryBudget::others_wait(std::string_view tenant) const {
    std::lock_guard lock(mutex_);
    return share_.others_wait(tenant);
}

void MemoryBudget::serve(Woken& woken) {
    const FairShare::Served served = share_.grant();
    for (FairShare::Ticket t : served.granted) {
        auto it = waiters_.find(t);
        it->second->granted = true;
        woken.push_back(std::move(it->second));
        waiters_.erase(it);
    }
    // Those past their deadline wake by their own timers.
    for (FairShare::Ticket t : served.expired) waiters_.erase(t);
}

void MemoryBudget::wake(Woken& woken) {
    for (auto& w : woken) asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
}

asio::awaitable<bool> MemoryBudget::take(std::string tenant, Work work, std::uint64_t bytes,
                                         Clock::time_point deadline) {
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    FairShare::Ticket ticket = 0;
    {
        std::lock_guard lock(mutex_);
        const FairShare::Claim claim{tenant, bytes, work, deadline};
        if (share_.try_take(claim)) co_return true;
        ticket = share_.enqueue(claim);
        waiters_.emplace(ticket, waiter);
    }
    waiter->timer.expires_at(deadline);
    co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    Woken woken;
    bool granted = false;
    {
        std::lock_guard lock(mutex_);
        granted = waiter->granted;
        if (!granted) {
            share_.cancel(ticket);
            waiters_.erase(ticket);
            // It may have been the one holding up those behind it.
            serve(woken);
        }
    }
    wake(woken);
    co_return granted;
}

BudgetShare::BudgetShare(BudgetShare&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      tenant_(std::move(other.tenant_)),
      held_(std::exchange(other.held_, 0)) {}

BudgetShare& BudgetShare::operator=(BudgetShare&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        tenant_ = std::move(other.tenant_);
        held_ = std::exchange(other.held_, 0);
    }
    return *this;
}

void BudgetShare::release() noexcept {
    if (budget_ != nullptr && held_ > 0) budget_->give_back(tenant_, held_);
    held_ = 0;
}

}  // namespace brimvale::util
