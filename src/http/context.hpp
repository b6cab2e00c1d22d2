#pragma once
// The per-request context that the chain's steps share: the request head, path parameters, typed
// values set by earlier steps, lazy body reading, the response, and the errors recorded for the
// access log.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace brimvale::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

class BodyReader;  // implemented by the server's connection
class BodyWriter;  // likewise

struct Context {
    // ---- request
    bhttp::request_header<> request;
    std::string path;                                         // percent-decoded path
    std::string query;                                        // raw query, without '?'
    std::vector<std::pair<std::string, std::string>> params;  // path parameters of the route
    std::string remote_address;                               // as the access log prints it
    Clock::time_point started;
    Clock::time_point deadline;  // the response must be written before this (write time-out)

    std::string_view method() const { return request.method_string(); }
    std::string_view header(std::string_view name) const;  // first value, "" when missing
    std::string_view param(std::string_view name) const;   // "" when the route has none
    // First value of a query parameter, decoded ("+" is a space); nullopt when absent.
    std::optional<std::string> query_value(std::string_view name) const;

    // ---- body (read on demand; the read time-out of the whole request applies)
    // Whole body, at most `limit` bytes (more is an error).
    asio::awaitable<util::Result<std::string>> read_body(std::size_t limit);
    // Streams the body to `sink` piece by piece; a sink error stops reading and is returned.
    // `stalled`, when given, runs whenever the client has sent nothing for `stall` while the next
    // piece is awaited (between pieces, never during the sink's own call).
    asio::awaitable<util::Status> read_body_stream(std::function<util::Status(std::string_view)> sink,
                                                   std::uint64_t limit, std::chrono::milliseconds stall = {},
                                                   std::function<void()> stalled = {});
    bool body_consumed() const noexcept;
    BodyReader* body_reader = nullptr;

    // ---- where the request runs
    std::size_t worker = 0;  // index of the worker thread (and its io_context) serving it
    bool routed = false;     // a route matched; otherwise the chain ends in the plain 404

    // What the layers above keep for this one request (the service's database session, say);
    // it ends with the request.
    struct State {
        virtual ~State() = default;
        // The request is about to wait for its client (its body): what it holds that others
        // could use meanwhile can go back.
        virtual asio::awaitable<void> waiting_for_client() { co_return; }
        // Whose share of the shared resources (log queue, memory) the request counts against; ""
        // is the stranger, a caller not known yet.
        virtual std::string_view tenant() const noexcept { return {}; }
    };
    std::unique_ptr<State> state;

    // ---- response
    bhttp::response<bhttp::string_body> response;
    bool stopped = false;  // no later step of the chain runs
    bool responded = false;
    std::vector<std::string> errors;  // printed as "Error #NN: ..." under the access log line

    void stop() noexcept { stopped = true; }
    // Sets status, Content-Type and body (Content-Length is set when the response is written).
    void respond(bhttp::status status, std::string_view content_type, std::string body);
    // The same with a body that stays where it is (a database result holding an image) and is
    // written out from there; `owner` keeps that memory alive until the response has been sent.
    void respond(bhttp::status status, std::string_view content_type, std::shared_ptr<const void> owner,
                 std::string_view body);
    // The body to send, whichever way it was set.
    std::string_view body() const noexcept {
        return body_owner_ ? body_view_ : std::string_view(response.body());
    }
    void clear_body() noexcept;

    // ---- an answer written while it is made (a list read row by row)
    // An answer up to this size is kept and goes out whole, with its Content-Length, as any
    // other; past it the head and what was kept leave at once, and every later piece follows in
    // chunks (HTTP/1.1) or in a body that ends with the connection (HTTP/1.0). keep_up_to() raises
    // the bound for one answer: kept whole, it goes out once the request has let go of what it
    // holds (its database connection), so that a slow client holds nothing else meanwhile.
    static constexpr std::size_t kBufferedAnswer = 64 * 1024;
    void keep_up_to(std::size_t bytes) noexcept { keep_limit_ = std::max(bytes, kBufferedAnswer); }
    // What is kept of the answer so far (nothing once it has started to go out).
    std::size_t answer_kept() const noexcept;
    // What the answer holds of a memory budget; let go with the request, once the answer is sent.
    std::shared_ptr<void> answer_memory;
    // Starts such an answer: its status and Content-Type now, its body piece by piece.
    void begin_stream(bhttp::status status, std::string_view content_type);
    // The next piece of the answer; a failure means the client is gone or the deadline passed.
    asio::awaitable<util::Status> write_body(std::string_view piece);
    // The answer is complete.
    asio::awaitable<util::Status> end_stream();
    // The answer cannot be completed. Before anything went out (false) the caller may still
    // answer otherwise, with an error; afterwards (true) the connection ends without the body's
    // end, and `error` goes to the access log line.
    bool cut_stream(std::string error);
    // Whether the head of the answer has gone out.
    bool stream_started() const noexcept;
    BodyWriter* body_writer = nullptr;

private:
    std::size_t keep_limit_ = kBufferedAnswer;
    std::shared_ptr<const void> body_owner_;
    std::string_view body_view_;
};

// A step of the chain. It may answer and stop the chain (ctx.stop()).
using Handler = std::function<asio::awaitable<void>(Context&)>;

}  // namespace brimvale::http
