#pragma once
// A process-wide budget of bytes shared by every worker thread under the fair-share rule (see
// util/fair_share.hpp): what all requests together may hold of one kind of memory (upload content,
// request headers, answers in the making, queued log lines). Takers name their tenant and the kind
// of their work. Those that may wait queue, each on its own worker's executor, and are woken there
// when the rule gives them their bytes; those that may not wait get a plain yes or no.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/fair_share.hpp"

namespace brimvale::util {

class MemoryBudget {
public:
    using Clock = std::chrono::steady_clock;

    explicit MemoryBudget(FairShare::Limits limits);
    // A budget without a reserve, whose stranger may hold all of it.
    explicit MemoryBudget(std::uint64_t limit);
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // Takes `bytes` for `tenant` when the rule grants them at once.
    bool try_take(std::string_view tenant, Work work, std::uint64_t bytes);
    // Waits for `bytes` until `deadline`, in the rule's order; false when the deadline came first
    // (nothing is taken then). A need larger than the whole budget is granted once nothing else is
    // held, so that it runs alone rather than never.
    boost::asio::awaitable<bool> take(std::string tenant, Work work, std::uint64_t bytes,
                                      Clock::time_point deadline);
    // Bytes `tenant` no longer holds; waiters they let through are woken.
    void give_back(std::string_view tenant, std::uint64_t bytes);
    // Counts bytes taken without asking (see FairShare::add).
    void add(std::string_view tenant, std::uint64_t bytes);

    std::uint64_t limit() const noexcept { return limit_; }
    std::uint64_t in_use() const;
    std::uint64_t held(std::string_view tenant) const;
    std::size_t waiting() const;
    // Whether a tenant other than `tenant` waits for bytes.
    bool others_wait(std::string_view tenant) const;

private:
    struct Waiter;
    using Woken = std::vector<std::shared_ptr<Waiter>>;
    // Serves the queue; the caller holds the mutex and wakes the returned waiters after letting go
    // of it.
    void serve(Woken& woken);
    static void wake(Woken& woken);

    const std::uint64_t limit_;
    mutable std::mutex mutex_;
    FairShare share_;
    std::unordered_map<FairShare::Ticket, std::shared_ptr<Waiter>> waiters_;
};

// Bytes a tenant took from a budget, given back when this goes away.
class BudgetShare {
public:
    BudgetShare() = default;
    BudgetShare(MemoryBudget* budget, std::string tenant) : budget_(budget), tenant_(std::move(tenant)) {}
    ~BudgetShare() { release(); }
    BudgetShare(BudgetShare&& other) noexcept;
    BudgetShare& operator=(BudgetShare&& other) noexcept;
    BudgetShare(const BudgetShare&) = delete;
    BudgetShare& operator=(const BudgetShare&) = delete;

    // Counts bytes taken elsewhere (try_take, take) as held by this share.
    void add(std::uint64_t bytes) noexcept { held_ += bytes; }
    std::uint64_t held() const noexcept { return held_; }
    const std::string& tenant() const noexcept { return tenant_; }
    void release() noexcept;

private:
    MemoryBudget* budget_ = nullptr;
    std::string tenant_;
    std::uint64_t held_ = 0;
};

}  // namespace brimvale::util
