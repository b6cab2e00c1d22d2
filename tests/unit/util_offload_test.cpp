#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <latch>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "util/offload.hpp"

namespace asio = boost::asio;
namespace util = brimvale::util;

namespace {

// Every thread of the pool, not only those that happen to pick up a task, runs at the lower
// priority afterwards; the calling thread keeps its own, and offloaded work still runs.
TEST(Offload, LowerPriorityReachesEveryThreadOfThePool) {
    constexpr std::size_t kThreads = 3;
    constexpr int kNice = 5;
    errno = 0;
    const int caller_before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    ASSERT_EQ(errno, 0);
    ASSERT_LT(caller_before, kNice) << "the test process already runs at the niceness it checks for";

    asio::thread_pool pool(kThreads);
    util::lower_priority(pool, kThreads, kNice);

    // One task per thread, held until all have started, so that each thread reports once.
    std::latch started(kThreads);
    std::mutex mu;
    std::set<pid_t> threads;
    std::vector<int> nices;
    for (std::size_t i = 0; i < kThreads; ++i) {
        asio::post(pool, [&] {
            errno = 0;
            const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
            {
                std::lock_guard lock(mu);
                threads.insert(::gettid());
                nices.push_back(errno == 0 ? nice : -100);
            }
            started.arrive_and_wait();
        });
    }
    started.wait();

    int ran = 0;
    asio::io_context io;
    auto done = asio::co_spawn(io, util::offload(pool, [&] { ran = 42; }), asio::use_future);
    io.run();
    done.get();
    pool.join();

    EXPECT_EQ(threads.size(), kThreads);
    for (int nice : nices) EXPECT_EQ(nice, kNice);
    EXPECT_EQ(ran, 42);
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), caller_before);
}

}  // namespace
