#pragma once
// The process's serving machinery, apart from what it serves: the worker threads with their
// io_contexts, the API listener, the operators' metrics listener and the interrupt signal. The
// Service brings the routes, the chain and the database; it owns no thread or socket itself.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/metrics_listener.hpp"
#include "http/request_metrics.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "util/error.hpp"
#include "util/metrics.hpp"

namespace brimvale::runtime {

// The interrupt (SIGINT), taken over as soon as the process starts so that an early Ctrl-C is not
// lost; later ones stay queued and are ignored.
class Interrupts {
public:
    Interrupts();
    // Blocks the calling thread until the first interrupt.
    void wait();

private:
    boost::asio::io_context io_{1};
    boost::asio::signal_set signals_;
};

// The worker threads, each running an io_context of its own: a connection, its requests and the
// database and Redis connections that serve them stay on one thread and share nothing.
class Workers {
public:
    explicit Workers(std::size_t count);  // starts the threads
    ~Workers();                           // stop()
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    std::size_t size() const noexcept { return ios_.size(); }
    std::vector<boost::asio::io_context*> contexts() const;
    // Lets every thread run out and joins them. Idempotent.
    void stop();

private:
    std::vector<std::unique_ptr<boost::asio::io_context>> ios_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
};

// The API listener and, when configured, the metrics listener, over the workers.
class Listeners {
public:
    explicit Listeners(Workers& workers) : workers_(workers) {}
    ~Listeners();

    // The HTTP server of the API; with `count_requests`, requests are counted for the metrics port.
    void create(http::Router router, std::vector<http::Handler> steps, http::ServerOptions options,
                bool count_requests);
    util::Status listen(const std::string& host, std::int64_t port);
    // The metrics port: each scrape writes the request counts, then what `gauges` adds.
    util::Status listenMetrics(const std::string& host, std::int64_t port,
                               std::function<void(util::metrics::TextWriter&)> gauges);
    void start();
    // Closes the metrics port, then stops the API listener and waits for requests in progress up
    // to `deadline`; an error when the deadline passed first.
    util::Status shutdown(std::chrono::milliseconds deadline);

    std::uint16_t port() const;         // the bound API port
    std::uint16_t metricsPort() const;  // 0 when there is no metrics port

private:
    Workers& workers_;
    std::shared_ptr<http::RequestMetrics> requestMetrics_;
    std::unique_ptr<http::Server> server_;
    std::unique_ptr<http::MetricsListener> metrics_;
};

}  // namespace brimvale::runtime
