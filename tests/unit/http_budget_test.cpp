// The process-wide byte budget: plain takes and give-backs, and takers that wait on worker threads
// of their own for a share another thread gives back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <thread>
#include <vector>

#include "http/budget.hpp"

namespace brimvale::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = MemoryBudget::Clock;

TEST(MemoryBudget, TakesWhatFitsUnderItsCeiling) {
    MemoryBudget b(100);
    EXPECT_TRUE(b.try_take(60));
    EXPECT_FALSE(b.try_take(41));
    EXPECT_TRUE(b.try_take(40));
    EXPECT_EQ(b.in_use(), 100u);
    b.give_back(70);
    EXPECT_FALSE(b.try_take(50, 75));  // over the lower ceiling
    EXPECT_TRUE(b.try_take(45, 75));
    EXPECT_FALSE(b.try_take(~std::uint64_t{0}));
    b.give_back(1000);  // more than is held: nothing is left held, nothing wraps round
    EXPECT_EQ(b.in_use(), 0u);
}

BudgetShare share_of(MemoryBudget& b, std::uint64_t n) {
    BudgetShare s(&b);
    if (b.try_take(n)) s.add(n);
    return s;
}

TEST(MemoryBudget, ASharesBytesGoBackWhenItEnds) {
    MemoryBudget b(100);
    {
        BudgetShare s = share_of(b, 30);
        BudgetShare moved = std::move(s);
        EXPECT_EQ(moved.held(), 30u);
        EXPECT_EQ(b.in_use(), 30u);
    }
    EXPECT_EQ(b.in_use(), 0u);
}

// Two workers, as the server runs them; takers are spawned on either.
class Workers {
public:
    Workers() {
        for (int i = 0; i < 2; ++i) threads_[i] = std::thread([this, i] { io_[i].run(); });
    }
    ~Workers() {
        guards_[0].reset();
        guards_[1].reset();
        for (auto& t : threads_) t.join();
    }
    asio::io_context& io(int i) { return io_[i]; }

private:
    asio::io_context io_[2];
    asio::executor_work_guard<asio::io_context::executor_type> guards_[2] = {asio::make_work_guard(io_[0]),
                                                                             asio::make_work_guard(io_[1])};
    std::thread threads_[2];
};

struct Outcomes {
    std::mutex mu;
    std::vector<std::pair<int, bool>> done;  // (taker, granted) in the order they finished waiting
    std::size_t count() {
        std::lock_guard lock(mu);
        return done.size();
    }
    // By taker: takers woken together each record from their own thread, in either order.
    std::vector<std::pair<int, bool>> by_taker() {
        std::lock_guard lock(mu);
        auto sorted = done;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout = 5s) {
        const auto until = Clock::now() + timeout;
        while (count() < n) {
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
};

void spawn_taker(Workers& w, int worker, MemoryBudget& b, int id, std::uint64_t bytes,
                 Clock::time_point deadline, Outcomes& out) {
    auto taker = [&b, &out, id, bytes, deadline]() -> asio::awaitable<void> {
        const bool granted = co_await b.take(bytes, deadline);
        std::lock_guard lock(out.mu);
        out.done.emplace_back(id, granted);
    };
    asio::co_spawn(w.io(worker), taker, asio::detached);
}

TEST(MemoryBudget, WaitersAreServedInOrderAcrossThreadsAsBytesComeBack) {
    Workers w;
    MemoryBudget b(100);
    ASSERT_TRUE(b.try_take(100));
    Outcomes out;
    const auto later = Clock::now() + 10s;
    spawn_taker(w, 0, b, 1, 60, later, out);
    std::this_thread::sleep_for(20ms);
    spawn_taker(w, 1, b, 2, 30, later, out);
    std::this_thread::sleep_for(20ms);
    // Nobody passes the queue, not even what would fit.
    EXPECT_FALSE(b.try_take(1));
    EXPECT_EQ(out.count(), 0u);

    b.give_back(50);  // 50 free: the first needs 60, so both wait on
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(out.count(), 0u);
    b.give_back(50);  // 100 free: 60, then 30
    ASSERT_TRUE(out.wait_for(2));
    // Both are granted by the one give_back; which thread records first is their race, not the
    // budget's order (shown above: the 30 did not pass the 60).
    const auto done = out.by_taker();
    EXPECT_EQ(done[0], std::make_pair(1, true));
    EXPECT_EQ(done[1], std::make_pair(2, true));
    EXPECT_EQ(b.in_use(), 90u);
}

TEST(MemoryBudget, AWaiterGivesUpAtItsDeadlineAndLetsThoseBehindItThrough) {
    Workers w;
    MemoryBudget b(100);
    ASSERT_TRUE(b.try_take(50));
    Outcomes out;
    spawn_taker(w, 0, b, 1, 80, Clock::now() + 300ms, out);
    std::this_thread::sleep_for(20ms);
    spawn_taker(w, 1, b, 2, 40, Clock::now() + 10s, out);
    // The 40 would fit, but waits behind the 80 until that one gives up.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(out.count(), 0u);
    ASSERT_TRUE(out.wait_for(2));
    const auto done = out.by_taker();
    EXPECT_EQ(done[0], std::make_pair(1, false));
    EXPECT_EQ(done[1], std::make_pair(2, true));
    EXPECT_EQ(b.in_use(), 90u);
}

TEST(MemoryBudget, ANeedLargerThanTheBudgetRunsAlone) {
    Workers w;
    MemoryBudget b(100);
    ASSERT_TRUE(b.try_take(10));
    Outcomes out;
    spawn_taker(w, 0, b, 1, 250, Clock::now() + 10s, out);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(out.count(), 0u);
    b.give_back(10);
    ASSERT_TRUE(out.wait_for(1));
    EXPECT_EQ(out.done[0], std::make_pair(1, true));
    EXPECT_EQ(b.in_use(), 250u);
    EXPECT_FALSE(b.try_take(1));
}

}  // namespace
}  // namespace brimvale::http
