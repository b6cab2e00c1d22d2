#pragma once
// HTTP/1.1 server. One acceptor hands connections round-robin to the worker io_contexts; each
// connection is one coroutine on its worker. Every request that reaches the pipeline runs:
// access log -> fault guard -> global steps (authentication) -> route handler (or the plain-text
// 404 for unmatched paths). Trailing-slash redirects are answered before the pipeline.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/router.hpp"
#include "util/error.hpp"

namespace brimvale::http {

class RequestMetrics;

struct ServerOptions {
    std::chrono::milliseconds read_timeout{10000};   // whole request: header and body
    std::chrono::milliseconds write_timeout{10000};  // from the end of the request header
    std::chrono::milliseconds idle_timeout{10000};   // kept-alive connection without a request
    std::size_t header_limit = 1024 * 1024;

    // Where access log lines go, one whole line per call with the tenant whose share of the log
    // queue it takes ("" for a caller not known yet: the stranger); the request waits until the
    // line is taken. By default standard output through util::Sink::put.
    std::function<asio::awaitable<void>(std::string, std::string_view)> access_log;
    // Where fault reports go, one whole text per call; by default standard error.
    std::function<void(std::string)> fault_log;
    // Colours in the access log; by default when standard output is a terminal and TERM is not "dumb".
    std::optional<bool> access_log_colour;
    // A body the handler left unread is read and dropped after the response when at most this much
    // is left (so the connection can be kept); a larger rest closes the connection.
    std::size_t drain_limit = 64 * 1024;
    // When set, every answered request is counted there by route, status and latency.
    std::shared_ptr<RequestMetrics> metrics;
    // When set, runs after the chain of every request that reached it, however the chain ended,
    // before the answer is written: where the layers above end what they kept for the request.
    Handler finish;
    // At most this many client connections and upload spool files are open at once (0: no
    // bound). At it, the connection that has waited longest for its next request is closed to
    // admit a new one; while every connection is busy the server stops accepting, and new
    // connections wait in the listen backlog until one of the open ones ends.
    std::size_t max_connections = 0;
    // Request header bytes all connections together may hold in their read buffers (0: no
    // bound), counted beyond the 8 KiB every connection has of its own (never refused, and
    // bounded by max_connections). Header blocks of more than 32 KiB may fill only half of it, so
    // that ordinary requests still find room and the allocator's own overhead for many growing
    // buffers stays inside the bound; a header that finds none is answered 503, naming the full
    // header memory, and its connection closed. Bodies never draw on it.
    std::uint64_t header_budget = 0;
};

class Server {
public:
    // `workers` must outlive the server; they are run by the caller's threads.
    Server(std::vector<asio::io_context*> workers, Router router, std::vector<Handler> global_steps,
           ServerOptions options = {});
    ~Server();

    // Binds and listens on host:port ("" or "0.0.0.0" for all interfaces). Errors carry the
    // system's text (address in use, invalid address...).
    util::Status listen(const std::string& host, std::int64_t port);
    // The bound port (useful when listening on port 0).
    std::uint16_t port() const;
    // Starts accepting (on workers[0]).
    void start();
    // Stops listening, closes idle connections, waits for requests in progress up to `deadline`.
    // Blocks the calling thread (not a worker), while the workers keep running. An error when the
    // deadline passed first. Call it before the workers' io_contexts are destroyed: until it
    // returns, the pending accept holds a socket that belongs to another worker.
    util::Status shutdown(std::chrono::milliseconds deadline);

    // The server's state, declared in http/server_impl.hpp for the server's own files.
    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace brimvale::http
