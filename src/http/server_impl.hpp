#pragma once
// The server's state behind http::Server, for the server's own files only: its options, the
// accept loop's bookkeeping (acceptor.cpp) and the path of one request (server.cpp).

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "http/budget.hpp"
#include "http/connection.hpp"
#include "http/context.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/socket_body_reader.hpp"

namespace brimvale::http {

struct Server::Impl : std::enable_shared_from_this<Impl> {
    using Connection = detail::Connection;

    Impl(std::vector<asio::io_context*> w, Router r, std::vector<Handler> s, ServerOptions o);

    std::vector<asio::io_context*> workers;
    Router router;
    std::vector<Handler> steps;
    ServerOptions options;
    bool colour = false;
    detail::tcp::acceptor acceptor;

    // Large bodies leave freed pages in the allocator's heaps, where they would stay resident for
    // good; a second after a large request they go back to the system (once for a burst).
    std::atomic<bool> trim_scheduled{false};
    void release_memory_soon();

    std::atomic<std::size_t> next_worker{0};
    std::atomic<bool> shutting_down{false};
    std::atomic<std::size_t> live{0};
    // The accept loop is running; its pending accept holds a socket of another worker, so
    // shutdown waits for the loop to end too.
    std::atomic<bool> accepting{false};
    std::mutex live_mutex;
    std::condition_variable live_cv;
    // At the connection bound the accept loop waits on this timer (on workers[0]); a connection
    // that ends while it waits wakes it.
    std::atomic<bool> accept_paused{false};
    asio::steady_timer* accept_timer = nullptr;  // on workers[0] only
    bool backlog_watched = false;                // on workers[0] only
    std::unique_ptr<MemoryBudget> header_budget;
    // Per worker, touched only on that worker's thread.
    std::vector<std::unordered_set<Connection*>> registry;
    // The connections of each worker waiting for a request, longest idle first, and when the first
    // of them began to wait (for the accept loop on workers[0]; kNoneIdle when none waits).
    struct IdleConnections {
        std::list<Connection*> order;  // on the worker's thread only
        std::atomic<Clock::rep> oldest{kNoneIdle};
    };
    static constexpr Clock::rep kNoneIdle = std::numeric_limits<Clock::rep>::max();
    std::unique_ptr<IdleConnections[]> idle_lists;
    // An idle connection is being closed to make room at the bound; the next connection that
    // ends clears it.
    std::atomic<bool> evicting{false};

    // ---- accepting (acceptor.cpp)

    static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self);
    void notify_if_drained();
    void connection_ended();
    std::size_t descriptors_in_use() const noexcept;
    void became_idle(Connection& c);
    void left_idle(Connection& c);
    static void publish_oldest(IdleConnections& list);
    bool evict_longest_idle();
    void wake_accept_loop();
    asio::awaitable<void> wait_below_bound();
    bool client_waiting();
    void watch_backlog();

    // ---- one request (server.cpp)

    struct Routing;
    asio::awaitable<bool> handle_request(Connection& c);
    asio::awaitable<bool> parse_head(Connection& c, detail::RequestParser& parser, std::size_t header_length,
                                     Clock::time_point started);
    asio::awaitable<void> refuse(Connection& c, bhttp::verb method, bhttp::status status, unsigned version,
                                 Clock::time_point started, std::string_view why = {});
    void count_unmatched(const Connection& c, bhttp::verb method, bhttp::status status,
                         Clock::time_point started);
    Routing route(Context& ctx, const Connection& c);
    void count_answered(const Connection& c, const Context& ctx, const Routing& routing,
                        Clock::time_point started);
    void answer_redirect(Context& ctx, const std::string& path);
    asio::awaitable<void> run_chain(Context& ctx, const Handler* handler);
    asio::awaitable<void> run_pipeline(Context& ctx, const Handler* handler);
    asio::awaitable<void> log_access(Connection& c, Context& ctx, std::chrono::nanoseconds elapsed);
    std::string access_line(const Context& ctx, std::chrono::nanoseconds elapsed);
};

}  // namespace brimvale::http
