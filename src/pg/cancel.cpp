#include "pg/cancel.hpp"

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace brimvale::pg {

namespace {
// A server that answers cancel requests takes milliseconds each; this many waiting means it does
// not, and more would only pile up.
constexpr std::size_t kMaxQueued = 32;
constexpr auto kIdleExit = std::chrono::seconds(5);
}  // namespace

// Shared with the thread, which may still be inside PQcancel when the Canceller goes away.
struct Canceller::State {
    std::mutex mu;
    std::condition_variable wake;
    std::deque<PGcancel*> queue;
    bool running = false;
    bool stopping = false;

    ~State() {
        for (PGcancel* c : queue) PQfreeCancel(c);
    }

    static void run(std::shared_ptr<State> self) {
        std::unique_lock lock(self->mu);
        for (;;) {
            if (!self->wake.wait_for(lock, kIdleExit,
                                     [&] { return self->stopping || !self->queue.empty(); }) ||
                self->stopping) {
                self->running = false;
                return;
            }
            PGcancel* cancel = self->queue.front();
            self->queue.pop_front();
            lock.unlock();
            // The outcome changes nothing: the statement's reader waits for its results either way,
            // and gives the connection up if they do not come.
            char why[256];
            (void)PQcancel(cancel, why, sizeof why);
            PQfreeCancel(cancel);
            lock.lock();
        }
    }
};

Canceller::Canceller() : state_(std::make_shared<State>()) {}

Canceller::~Canceller() {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    state_->wake.notify_all();
}

bool Canceller::request(PGcancel* cancel) {
    if (cancel == nullptr) return false;
    std::lock_guard lock(state_->mu);
    if (state_->stopping || state_->queue.size() >= kMaxQueued) {
        PQfreeCancel(cancel);
        return false;
    }
    state_->queue.push_back(cancel);
    if (state_->running) {
        state_->wake.notify_one();
        return true;
    }
    try {
        // Detached: a cancel stuck on a hung server must not hold up whoever destroys the pool.
        std::thread(&State::run, state_).detach();
    } catch (const std::system_error&) {
        state_->queue.pop_back();
        PQfreeCancel(cancel);
        return false;
    }
    state_->running = true;
    return true;
}

}  // namespace brimvale::pg
