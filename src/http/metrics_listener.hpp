#pragma once
// The operators' metrics port: GET /metrics answers what `render` returns in the text exposition
// format; every other request is answered 404. It runs on a thread and io_context of its own, so
// a scrape never takes time from a worker, and it serves only small requests: a header beyond
// 8 KiB is refused with 431, a body beyond 4 KiB with 413, and at most 16 connections are open.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "util/error.hpp"

namespace brimvale::http {

class MetricsListener {
public:
    // `render` is called on the listener's thread for every scrape. A connection (or the
    // listener) ended by an exception is reported on `fault_log`, one whole text per call, as the
    // API server reports one: by default on standard error through util::Sink.
    explicit MetricsListener(std::function<std::string()> render,
                             std::function<void(std::string)> fault_log = {});
    ~MetricsListener();  // stop()
    MetricsListener(const MetricsListener&) = delete;
    MetricsListener& operator=(const MetricsListener&) = delete;

    // Binds and listens on host:port ("" for all interfaces); errors read like the API listener's.
    util::Status listen(const std::string& host, std::int64_t port);
    // The bound port (the kernel's choice when listening on port 0).
    std::uint16_t port() const;
    // Starts accepting on the listener's own thread.
    void start();
    // Closes the listener and every connection and joins the thread. Idempotent.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace brimvale::http
