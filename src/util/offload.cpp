#include "util/offload.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <latch>

namespace brimvale::util {

void lower_priority(boost::asio::thread_pool& pool, std::size_t threads, int nice) {
    // Each task holds its thread until all have started, so every thread takes exactly one.
    std::latch started(static_cast<std::ptrdiff_t>(threads));
    std::latch done(static_cast<std::ptrdiff_t>(threads));
    for (std::size_t i = 0; i < threads; ++i) {
        boost::asio::post(pool, [&] {
            // On Linux the niceness is a thread's own; lowering it needs no privilege. A failure
            // leaves the thread at the workers' priority, which costs only the preference.
            (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice);
            started.arrive_and_wait();
            done.count_down();
        });
    }
    done.wait();
}

}  // namespace brimvale::util
