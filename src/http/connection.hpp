#pragma once
// One client connection of the server (its own files only): the socket, the read buffer and the
// header room it holds, the timer that ends it when a wait runs out, and the loop that serves its
// requests until it closes. Every read of a request's header goes through here.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <string>

#include "http/context.hpp"
#include "http/server.hpp"

namespace brimvale::http::detail {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

inline constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
inline constexpr std::size_t kReadChunk = 16 * 1024;    // reads once a request has started
inline constexpr std::size_t kScratchSize = 16 * 1024;  // body pieces handed to the handler
// Pieces of a large body read straight from the socket: a quarter of the reads of 16 KiB pieces.
// The room goes back between requests.
inline constexpr std::size_t kLargeScratch = 64 * 1024;
inline constexpr std::size_t kKeptBuffer = 64 * 1024;  // a larger read buffer is given back between requests
// A connection's own room for its request header, never refused for a full budget: what a
// connection keeps is bounded by the connection bound. Only a larger header block draws on the
// header budget, and a body never does.
inline constexpr std::size_t kHeaderAllowance = 8 * 1024;

enum class Watching { nothing, handler, idle };

struct Connection {
    Connection(Server::Impl& impl, std::size_t worker, tcp::socket socket);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // One timer per connection ends it when a wait runs out, in two places:
    // - while a handler runs: past the write deadline the response is lost; the client learns
    //   it then, from the closed connection, rather than whenever the handler ends (a statement
    //   stuck behind a lock can take much longer). The handler runs on; its answer is dropped.
    // - while the connection is idle: at the idle time-out it is closed, or reset when the
    //   client has not taken our last answer yet (see set_abortive_close). Asking the kernel
    //   only then keeps that question off every request.
    // The watch outlives the connection only as long as a cancelled wait is queued; the
    // connection's worker runs everything here, so nothing needs a lock.
    void watch(Watching what, Clock::time_point until);
    void unwatch();

    char* scratch(std::size_t size = kScratchSize);
    // How much of the scratch a body read takes with `remaining` bytes of the body to come.
    static std::size_t body_room(std::uint64_t remaining) noexcept {
        return remaining > kScratchSize ? kLargeScratch : kScratchSize;
    }

    // Makes room for `bytes` more in the read buffer. Up to kHeaderAllowance it is the
    // connection's own; beyond it, what a header block grows the buffer by comes from the
    // header budget (false when the budget has no room for it), while a body's reads never
    // draw on it: they use the buffer's room for one read and what a chunk header may hold.
    bool make_room(std::size_t bytes, bool header);
    // Gives the read buffer back between requests once it is empty, and its charge with it.
    void trim_buffer();
    void release_buffer_charge();

    static constexpr std::size_t kHeaderClosed = 0;
    static constexpr std::size_t kHeaderTooLarge = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t kHeaderNoRoom = std::numeric_limits<std::size_t>::max() - 1;

    // Reads until the buffer holds the whole header block; returns its length (the blank line
    // included), kHeaderClosed when the connection ended or timed out first, kHeaderTooLarge when
    // the block would exceed the limit, kHeaderNoRoom when the header budget has no room for it.
    asio::awaitable<std::size_t> read_header_block(Clock::time_point deadline);

    struct Watch;

    Server::Impl& impl;
    std::size_t worker;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::string head;  // the response's status line and header block, reused across requests
    std::string peer;
    bool idle = false;                         // waiting for the first bytes of a request
    std::list<Connection*>::iterator idle_at;  // its place in its worker's idle list while idle
    Clock::time_point idle_since{};
    std::unique_ptr<char[]> scratch_;
    std::size_t scratch_size_ = 0;
    std::shared_ptr<Watch> watch_;
    std::uint64_t buffer_charge = 0;  // taken from the header budget for the read buffer
};

// Serves the requests of one accepted connection, one after the other, until it closes.
asio::awaitable<void> serve(std::shared_ptr<Server::Impl> server, std::size_t worker, tcp::socket socket);

// A connection that a deadline ends while our bytes are still queued for the client must be
// reset, not closed: a plain close leaves the kernel delivering the rest (up to the socket's
// send buffer, megabytes) at the pace of the reader we gave up on, long after the connection is
// gone from the service. Linger with a zero time-out turns the close into a reset.
void set_abortive_close(tcp::socket& socket, bool on);

// Bytes written to the socket that the client has not acknowledged yet.
int unsent_bytes(tcp::socket& socket);

}  // namespace brimvale::http::detail
