#pragma once
// How answers leave a connection (the server's own files only): a whole answer, a refusal written
// before a request reached a route, and an answer whose body is sent while it is made.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/body_writer.hpp"
#include "http/context.hpp"
#include "util/error.hpp"

namespace brimvale::http::detail {

struct Connection;
class SocketBodyReader;

// "503 Service Unavailable", and what was refused when there is more to say.
std::string refusal_text(bhttp::status status, std::string_view why);

// Writes ctx.response with its body whole; false when the connection failed or the write
// deadline passed.
asio::awaitable<bool> write_response(Connection& c, Context& ctx, bool keep);

// `why`, when given, names what was full or refused, after the status line's own words.
asio::awaitable<void> write_refusal(Connection& c, bhttp::status status, unsigned version,
                                    std::string_view why);

// Writes an answer whose body is made while it is sent (see Context::write_body): the head
// without a length, then the body in chunks for HTTP/1.1 or up to the connection's end for
// HTTP/1.0, each write under the write deadline.
class SocketBodyWriter final : public BodyWriter {
public:
    SocketBodyWriter(Connection& c, const SocketBodyReader& reader, bool request_keep_alive)
        : c_(c), reader_(reader), request_keep_alive_(request_keep_alive) {}

    asio::awaitable<util::Status> start(Context& ctx, std::string_view first) override;
    asio::awaitable<util::Status> write(std::string_view piece) override;
    asio::awaitable<util::Status> finish() override;

    void cut() noexcept override { failed_ = true; }
    bool started() const noexcept override { return started_; }
    bool finished() const noexcept { return finished_; }
    bool keep() const noexcept { return keep_ && finished_; }
    std::uint64_t bytes() const noexcept { return bytes_; }

    // The answer was left unfinished. A chunked body is closed as usual, its end missing, which
    // the client sees; a body that ends with the connection would read as complete after an
    // orderly close, so the connection is reset instead.
    void end_unfinished();

private:
    asio::awaitable<util::Status> send(std::string_view head, std::string_view piece);

    Connection& c_;
    const SocketBodyReader& reader_;
    bool request_keep_alive_;
    Clock::time_point deadline_{};
    bool head_only_ = false;
    bool chunked_ = true;
    bool keep_ = false;
    bool started_ = false;
    bool finished_ = false;
    bool failed_ = false;
    std::uint64_t bytes_ = 0;
};

}  // namespace brimvale::http::detail
