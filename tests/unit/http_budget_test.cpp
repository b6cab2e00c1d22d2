// The process-wide byte budget under the fair-share rule: plain takes and give-backs, takers that
// wait on worker threads of their own for bytes another thread gives back, and the upload parser's
// view of it. Threads are ordered by their executors and by what they record, never by sleeping.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "http/budget.hpp"

namespace brimvale::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = MemoryBudget::Clock;
using util::Work;

TEST(MemoryBudget, TakesWhatFitsAndGivesBackWhatWasHeld) {
    MemoryBudget b(100);
    EXPECT_TRUE(b.try_take("A", Work::quick, 60));
    EXPECT_FALSE(b.try_take("B", Work::quick, 41));
    EXPECT_TRUE(b.try_take("B", Work::quick, 40));
    EXPECT_EQ(b.in_use(), 100u);
    EXPECT_EQ(b.held("A"), 60u);
    b.give_back("A", 70);  // more than it holds: nothing wraps round, B's bytes stay B's
    EXPECT_EQ(b.in_use(), 40u);
    EXPECT_FALSE(b.try_take("C", Work::quick, ~std::uint64_t{0}));
    {
        BudgetShare s(&b, "C");
        ASSERT_TRUE(b.try_take("C", Work::quick, 30));
        s.add(30);
        BudgetShare moved = std::move(s);
        EXPECT_EQ(moved.held(), 30u);
        EXPECT_EQ(b.held("C"), 30u);
    }
    EXPECT_EQ(b.held("C"), 0u);
    EXPECT_EQ(b.in_use(), 40u);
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
    // Returns once both workers have run everything posted to them before: a taker spawned
    // earlier has then either taken its bytes or queued and suspended.
    void settle() {
        std::latch done(2);
        for (auto& io : io_) asio::post(io, [&done] { done.count_down(); });
        done.wait();
    }

private:
    asio::io_context io_[2];
    asio::executor_work_guard<asio::io_context::executor_type> guards_[2] = {asio::make_work_guard(io_[0]),
                                                                             asio::make_work_guard(io_[1])};
    std::thread threads_[2];
};

struct Outcomes {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<std::pair<std::string, bool>> done;  // (taker, granted)

    void record(std::string who, bool granted) {
        std::lock_guard lock(mu);
        done.emplace_back(std::move(who), granted);
        changed.notify_all();
    }
    // Waits until `n` takers have finished waiting; by taker, since takers woken by one give-back
    // each record from their own thread, in either order.
    std::vector<std::pair<std::string, bool>> wait_for(std::size_t n) {
        std::unique_lock lock(mu);
        changed.wait_for(lock, 10s, [&] { return done.size() >= n; });
        auto sorted = done;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }
    std::size_t count() {
        std::lock_guard lock(mu);
        return done.size();
    }
};

void spawn_taker(Workers& w, int worker, MemoryBudget& b, std::string who, std::string tenant,
                 std::uint64_t bytes, Clock::time_point deadline, Outcomes& out) {
    auto taker = [&b, &out, who, tenant, bytes, deadline]() -> asio::awaitable<void> {
        const bool granted = co_await b.take(tenant, Work::quick, bytes, deadline);
        out.record(who, granted);
    };
    asio::co_spawn(w.io(worker), taker, asio::detached);
    w.settle();
}

using Done = std::vector<std::pair<std::string, bool>>;

TEST(MemoryBudget, WaitersOnOtherThreadsAreServedByTheRuleAsBytesComeBack) {
    Workers w;
    MemoryBudget b(100);
    ASSERT_TRUE(b.try_take("A", Work::quick, 100));
    Outcomes out;
    const auto later = Clock::now() + 10s;
    spawn_taker(w, 0, b, "b60", "B", 60, later, out);
    spawn_taker(w, 1, b, "c30", "C", 30, later, out);
    EXPECT_EQ(b.waiting(), 2u);
    // Nobody passes the claims waiting for room, not even what would fit.
    EXPECT_FALSE(b.try_take("D", Work::quick, 1));

    b.give_back("A", 50);  // 50 free: B, first of those holding nothing, needs 60, and C waits behind
    w.settle();
    EXPECT_EQ(out.count(), 0u);
    b.give_back("A", 50);
    EXPECT_EQ(out.wait_for(2), (Done{{"b60", true}, {"c30", true}}));
    EXPECT_EQ(b.in_use(), 90u);
}

TEST(MemoryBudget, AFreedShareGoesToTheWaitingTenantHoldingTheLeast) {
    Workers w;
    MemoryBudget b(100);
    ASSERT_TRUE(b.try_take("A", Work::quick, 90));
    ASSERT_TRUE(b.try_take("B", Work::quick, 10));
    Outcomes out;
    const auto later = Clock::now() + 10s;
    spawn_taker(w, 0, b, "a", "A", 10, later, out);  // first to come, but A holds the most
    spawn_taker(w, 1, b, "b", "B", 10, later, out);
    b.give_back("A", 10);
    EXPECT_EQ(out.wait_for(1), (Done{{"b", true}}));
    w.settle();
    EXPECT_EQ(out.count(), 1u);
    b.give_back("A", 10);
    EXPECT_EQ(out.wait_for(2), (Done{{"a", true}, {"b", true}}));
}

TEST(MemoryBudget, AWaiterGivesUpAtItsDeadlineAndLetsThoseBehindItThrough) {
    Workers w;
    MemoryBudget b(100);
    ASSERT_TRUE(b.try_take("A", Work::quick, 50));
    Outcomes out;
    spawn_taker(w, 0, b, "b80", "B", 80, Clock::now() + 200ms, out);
    spawn_taker(w, 1, b, "c40", "C", 40, Clock::now() + 10s, out);
    // The 40 would fit, but waits behind the 80 until that one gives up.
    EXPECT_EQ(out.count(), 0u);
    EXPECT_EQ(out.wait_for(2), (Done{{"b80", false}, {"c40", true}}));
    EXPECT_EQ(b.in_use(), 90u);
    EXPECT_EQ(b.waiting(), 0u);
}

TEST(MemoryBudget, ANeedLargerThanTheBudgetRunsAlone) {
    Workers w;
    MemoryBudget b(100);
    ASSERT_TRUE(b.try_take("A", Work::quick, 10));
    Outcomes out;
    spawn_taker(w, 0, b, "big", "B", 250, Clock::now() + 10s, out);
    EXPECT_EQ(out.count(), 0u);
    b.give_back("A", 10);
    EXPECT_EQ(out.wait_for(1), (Done{{"big", true}}));
    EXPECT_EQ(b.in_use(), 250u);
    EXPECT_FALSE(b.try_take("C", Work::quick, 1));
}

// The upload parser takes its tenant's content as lasting work: never the reserve, which stays
// for uploads being stored; and it learns when other tenants wait.
TEST(UploadPool, TakesLastingWorkForItsTenantAndSeesOthersWaiting) {
    Workers w;
    MemoryBudget b(util::FairShare::Limits{.capacity = 100, .reserve = 20, .stranger_cap = 0});
    UploadPool a(b, "A");
    multipart::MemoryPool& pool = a;
    EXPECT_TRUE(pool.try_take(70));
    EXPECT_FALSE(pool.try_take(20)) << "the reserve";
    EXPECT_TRUE(pool.try_take(10));
    EXPECT_EQ(b.held("A"), 80u);
    EXPECT_TRUE(b.try_take("B", Work::quick, 15)) << "quick work takes the reserve";
    EXPECT_FALSE(pool.others_wait());
    Outcomes out;
    spawn_taker(w, 0, b, "b", "B", 10, Clock::now() + 10s, out);
    EXPECT_TRUE(pool.others_wait());
    pool.give_back(80);
    EXPECT_EQ(out.wait_for(1), (Done{{"b", true}}));
    EXPECT_FALSE(pool.others_wait());
}

}  // namespace
}  // namespace brimvale::http
