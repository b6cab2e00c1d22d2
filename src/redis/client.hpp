#pragma once
// Asynchronous Redis client on Asio: hiredis only encodes commands and parses replies. One Client
// belongs to one io_context (one worker thread) and is not thread-safe.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "redis/protocol.hpp"
#include "redis/sentinel.hpp"
#include "util/error.hpp"

namespace brimvale::redis {

namespace asio = boost::asio;

struct Options {
    std::string host;
    std::int64_t port = 6379;
    std::string password;  // AUTH <password> on every new connection when not empty
    std::size_t pool_size = 10;
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds read_timeout{3000};
    std::chrono::milliseconds write_timeout{3000};
    std::chrono::milliseconds pool_timeout{4000};          // wait for a free pooled connection
    std::chrono::milliseconds idle_timeout{300000};        // idle connections closed after this
    std::chrono::milliseconds idle_check_interval{60000};  // how often the idle sweep runs
    // When not empty, host and port are not used: the master's address comes from these Sentinels,
    // asked for `master_name` whenever the client has none (at first, and after a connection to
    // the master failed or it said it is no longer the master). Finding the master and connecting
    // to it share one connect_timeout; a Sentinel's reply waits at most read_timeout.
    std::vector<Address> sentinels;
    std::string master_name;
    std::string sentinel_password;  // AUTH <password> to each Sentinel when not empty
};

// What the pool holds right now, and how many connections it has opened since it was built.
struct Stats {
    std::size_t open = 0;  // connected, being connected, or promised to a waiting command
    std::size_t idle = 0;
    std::uint64_t dialed = 0;  // connections established (AUTH included) over the client's life
};

class Client {
public:
    Client(asio::any_io_executor ex, Options opts);
    // Closes the connections on the client's executor, so it may run on another thread (process
    // end). Commands still suspended keep what they use alive; those the close reaches fail with
    // "redis: client is closed".
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // GET key: the value, or nullopt when the key does not exist. Errors carry the client's text
    // (connection refused, i/o timeout, a server error reply...). No retries.
    asio::awaitable<util::Result<std::optional<std::string>>> get(std::string key);
    asio::awaitable<util::Status> ping();
    // Any command; a server error reply is returned as an error carrying the server's text, so a
    // successful Reply is never of type error.
    asio::awaitable<util::Result<Reply>> command(std::vector<std::string> args);

    // On the client's own thread only.
    Stats stats() const;
    // Commands that failed (connect, time-out, error reply...) since the client was built; from
    // any thread.
    std::uint64_t errors() const noexcept;

    // Stops the idle sweep and closes connections (used at shutdown and by tests). Commands in
    // flight fail; later ones fail with "redis: client is closed".
    void close();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace brimvale::redis
