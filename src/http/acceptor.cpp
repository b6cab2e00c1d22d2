// The accept loop: connections handed to the workers in turn, the connection bound with the
// eviction of the longest idle connection, and the watch on the listen backlog while it waits.

#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <exception>

#include "http/access_log.hpp"
#include "http/multipart.hpp"
#include "http/server_impl.hpp"

namespace brimvale::http {

using detail::kTok;
using detail::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kAcceptRecheck = 1s;  // a paused accept loop looks again this often anyway

}  // namespace

void Server::Impl::notify_if_drained() {
    std::lock_guard lock(live_mutex);
    live_cv.notify_all();
}

void Server::Impl::connection_ended() {
    if (live.fetch_sub(1) == 1) notify_if_drained();
    evicting.store(false);
    if (accept_paused.exchange(false)) wake_accept_loop();
}

// Connections and the upload spool files they hold open: both are descriptors under the
// open-file limit the connection bound was fitted to.
std::size_t Server::Impl::descriptors_in_use() const noexcept {
    return live.load() + multipart::open_temp_files();
}

// On the connection's worker: it now waits for a request / no longer does.
void Server::Impl::became_idle(Connection& c) {
    IdleConnections& list = idle_lists[c.worker];
    c.idle = true;
    c.idle_since = Clock::now();
    c.idle_at = list.order.insert(list.order.end(), &c);
    publish_oldest(list);
    // A client waiting at the bound while every connection was busy can now have this one's room.
    if (accept_paused.load() && !evicting.load()) wake_accept_loop();
}

void Server::Impl::left_idle(Connection& c) {
    if (!c.idle) return;
    IdleConnections& list = idle_lists[c.worker];
    list.order.erase(c.idle_at);
    c.idle = false;
    publish_oldest(list);
}

void Server::Impl::publish_oldest(IdleConnections& list) {
    list.oldest.store(list.order.empty() ? kNoneIdle
                                         : list.order.front()->idle_since.time_since_epoch().count());
}

// At the bound: closes the connection that has waited longest for a request, on its own
// worker, so that a new one can be taken in. False when no connection waits.
bool Server::Impl::evict_longest_idle() {
    std::size_t worker = workers.size();
    Clock::rep oldest = kNoneIdle;
    for (std::size_t i = 0; i < workers.size(); ++i) {
        const Clock::rep t = idle_lists[i].oldest.load();
        if (t < oldest) oldest = t, worker = i;
    }
    if (worker == workers.size()) return false;
    asio::post(*workers[worker], [self = shared_from_this(), worker, oldest] {
        auto& order = self->idle_lists[worker].order;
        // Until this runs the worker may have taken a request on the chosen connection, or a
        // connection may have ended and made room: then closing the worker's first idle one
        // would close a connection the decision never chose, or one too many. The accept loop
        // looks again instead.
        if (order.empty() || order.front()->idle_since.time_since_epoch().count() > oldest ||
            self->descriptors_in_use() < self->options.max_connections) {
            self->evicting.store(false);
            self->wake_accept_loop();
            return;
        }
        Connection& c = *order.front();
        self->left_idle(c);
        auto& socket = c.stream.socket();
        if (detail::unsent_bytes(socket) > 0) detail::set_abortive_close(socket, true);
        c.stream.close();
    });
    return true;
}

void Server::Impl::wake_accept_loop() {
    asio::post(*workers[0], [self = shared_from_this()] {
        if (self->accept_timer) self->accept_timer->cancel();
    });
}

// At the connection bound: the connection that has waited longest for a request is closed to
// make room; when every connection is busy, waits until one ends (or the server stops). The
// loop accepts nothing meanwhile, so new connections wait in the listen backlog.
asio::awaitable<void> Server::Impl::wait_below_bound() {
    const std::size_t bound = options.max_connections;
    if (bound == 0) co_return;
    asio::steady_timer timer(*workers[0]);
    accept_timer = &timer;
    while (descriptors_in_use() >= bound && !shutting_down) {
        accept_paused.store(true);
        // A connection that ended before the flag was up did not see it.
        if (descriptors_in_use() < bound) break;
        // Only a client that waits in the backlog has an idle connection closed for it, and only
        // one at a time: a connection that ends clears the flag after it is no longer counted, so
        // the count is looked at again once the flag is ours. Otherwise the end of the connection
        // just closed, seen between the two looks, would have a second one closed for the same
        // client.
        if (client_waiting() && !evicting.exchange(true)) {
            if (descriptors_in_use() < bound) {
                evicting.store(false);
                break;
            }
            if (!evict_longest_idle()) evicting.store(false);
        }
        // The watch is for a client yet to come: with one already waiting the listen socket stays
        // readable and the watch would fire at once, again and again. That client is let in when
        // a connection ends, becomes idle or the eviction looks again, all of which wake this
        // loop, or at the next look anyway.
        if (!client_waiting()) watch_backlog();
        timer.expires_after(kAcceptRecheck);
        co_await timer.async_wait(kTok);
    }
    accept_paused.store(false);
    accept_timer = nullptr;
}

// Whether a connection waits in the listen backlog, without taking it.
bool Server::Impl::client_waiting() {
    pollfd p{acceptor.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// Wakes the paused accept loop when a client arrives in the backlog (on workers[0], as the
// loop itself, so a wake-up cannot fall between its checks and its wait).
void Server::Impl::watch_backlog() {
    if (backlog_watched) return;
    backlog_watched = true;
    acceptor.async_wait(tcp::acceptor::wait_read,
                        [weak = weak_from_this()](const boost::system::error_code& ec) {
                            auto self = weak.lock();
                            if (!self) return;
                            self->backlog_watched = false;
                            if (!ec && self->accept_timer) self->accept_timer->cancel();
                        });
}

asio::awaitable<void> Server::Impl::accept_loop(std::shared_ptr<Impl> self) {
    struct Ended {
        Impl& impl;
        ~Ended() {
            impl.accepting = false;
            impl.notify_if_drained();
        }
    } ended{*self};
    for (;;) {
        co_await self->wait_below_bound();
        if (!self->acceptor.is_open() || self->shutting_down) co_return;
        auto index = self->next_worker.fetch_add(1) % self->workers.size();
        auto [ec, socket] = co_await self->acceptor.async_accept(*self->workers[index], kTok);
        if (ec) {
            if (!self->acceptor.is_open() || self->shutting_down) co_return;
            // Out of descriptors and the like: back off instead of spinning on the error.
            asio::steady_timer pause(self->acceptor.get_executor(), 50ms);
            co_await pause.async_wait(kTok);
            continue;
        }
        if (self->shutting_down) co_return;
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        // Answers are first written straight away (see write_response); that must never block.
        socket.non_blocking(true, ignored);
        self->live.fetch_add(1);
        auto connection = detail::serve(self, index, tcp::socket(std::move(socket)));
        asio::co_spawn(*self->workers[index], std::move(connection), [self](std::exception_ptr e) {
            if (e) self->options.fault_log(format_ended_by_fault(local_now(), "connection", std::move(e)));
        });
    }
}

}  // namespace brimvale::http
