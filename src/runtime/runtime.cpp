/*
 * Runs one io_context per worker thread and manages an API server over those contexts, plus an
 * optional metrics listener. In Listeners, create must come before listen and start, which use the
 * server unchecked; shutdown and port accept its absence. The Workers are held by reference and
 * have to outlive the Listeners.
 */
#include "runtime/runtime.hpp"

#include <csignal>

namespace brimvale::runtime {

namespace asio = boost::asio;

// SIGINT is registered here, so one that arrives before wait() is queued by the signal set and
// ends that wait at once.
Interrupts::Interrupts() : signals_(io_, SIGINT) {}

void Interrupts::wait() {
    signals_.async_wait([](const boost::system::error_code&, int) {});
    io_.run_one();
}

Workers::Workers(std::size_t count) {
    if (count == 0) count = 1;
    for (std::size_t i = 0; i < count; ++i) {
        ios_.push_back(std::make_unique<asio::io_context>(1));
        // Without the guard, run() would return at once on a context that has no work yet, and its
        // thread would end.
        guards_.push_back(asio::make_work_guard(*ios_.back()));
    }
    for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([io = ios_[i].get()] { io->run(); });
}

Workers::~Workers() { stop(); }

std::vector<asio::io_context*> Workers::contexts() const {
    std::vector<asio::io_context*> out;
    for (const auto& io : ios_) out.push_back(io.get());
    return out;
}

void Workers::stop() {
    guards_.clear();
    // Makes run() return even with work pending, so the joins below can finish. A worker thread
    // must not call this, as it would join itself.
    for (auto& io : ios_) io->stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

Listeners::~Listeners() {
    if (metrics_) metrics_->stop();
}

void Listeners::create(http::Router router, std::vector<http::Handler> steps, http::ServerOptions options,
                       bool count_requests) {
    if (count_requests) {
        // Has to precede the server's construction, which moves the router away.
        requestMetrics_ = std::make_shared<http::RequestMetrics>(workers_.size(), router);
        options.metrics = requestMetrics_;
    }
    server_ = std::make_unique<http::Server>(workers_.contexts(), std::move(router), std::move(steps),
                                             std::move(options));
}

util::Status Listeners::listen(const std::string& host, std::int64_t port) {
    return server_->listen(host, port);
}

util::Status Listeners::listenMetrics(const std::string& host, std::int64_t port,
                                      std::function<void(util::metrics::TextWriter&)> gauges) {
    // The callback holds `this` and reads requestMetrics_ when it runs, so the destructor stops
    // the listener first.
    metrics_ = std::make_unique<http::MetricsListener>([this, gauges = std::move(gauges)] {
        std::string out;
        util::metrics::TextWriter w(out);
        if (requestMetrics_) requestMetrics_->write(w);
        if (gauges) gauges(w);
        return out;
    });
    return metrics_->listen(host, port);
}

void Listeners::start() {
    server_->start();
    if (metrics_) metrics_->start();
}

util::Status Listeners::shutdown(std::chrono::milliseconds deadline) {
    // Scrapes read the pools, so the metrics port closes before the database does.
    if (metrics_) metrics_->stop();
    if (!server_) return {};
    return server_->shutdown(deadline);
}

std::uint16_t Listeners::port() const { return server_ ? server_->port() : 0; }

std::uint16_t Listeners::metricsPort() const { return metrics_ ? metrics_->port() : 0; }

}  // namespace brimvale::runtime
