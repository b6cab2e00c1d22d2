#pragma once
// Work that keeps a processor busy for long (turning tens of megabytes into an answer) would hold
// up the event loop it runs on, and with it every other request of that worker. It runs on a
// thread pool instead, while the caller's coroutine waits; the caller resumes on its own executor.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brimvale::util {

// `work` runs on one of the pool's threads; whatever it touches must not be used by anyone else
// until it is done (the caller is suspended meanwhile). Its exceptions reach the caller.
template <class Work>
boost::asio::awaitable<void> offload(boost::asio::thread_pool& pool, Work work) {
    auto run = [&work]() -> boost::asio::awaitable<void> {
        work();
        co_return;
    };
    co_await boost::asio::co_spawn(pool, run(), boost::asio::use_awaitable);
}

// Lowers the scheduling priority of each of the pool's `threads` threads (a niceness of
// `nice`). The work offloaded is large and in no hurry; when the processors are all busy, the
// workers' small requests should come first. Returns once every thread has been lowered.
void lower_priority(boost::asio::thread_pool& pool, std::size_t threads, int nice);

}  // namespace brimvale::util
