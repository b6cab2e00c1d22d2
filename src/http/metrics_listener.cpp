#include "http/metrics_listener.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <thread>
#include <unordered_set>

#include "http/access_log.hpp"
#include "http/framing.hpp"
#include "http/listen.hpp"
#include "util/logging.hpp"
#include "util/metrics.hpp"

namespace brimvale::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Makes each asynchronous call return its error code beside the result instead of throwing, so the
// loops below can branch on it.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kHeaderLimit = 8 * 1024;
constexpr std::uint64_t kBodyLimit = 4 * 1024;
constexpr std::size_t kBufferLimit = 16 * 1024;
constexpr std::size_t kMaxConnections = 16;
constexpr auto kReadTimeout = 10s;  // a whole request, and an idle kept-alive connection
constexpr auto kWriteTimeout = 10s;

using Response = bhttp::response<bhttp::string_body>;

// A request the parser refused, as opposed to a connection that ended or timed out.
bool is_parse_error(const boost::system::error_code& ec) {
    // Any value of the enum would do here, as only its category is compared. The two exclusions
    // share that category but mean the client closed the connection, which leaves nobody to
    // answer.
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// The scrape path, with or without a query; nothing else.
bool is_metrics_target(std::string_view target) {
    // "/metrics?x=1" is cut to "/metrics" and matches, while "/metrics/" does not.
    auto path = target.substr(0, target.find('?'));
    return path == "/metrics";
}

Response plain(bhttp::status status, unsigned version) {
    // Any version other than 1.0 is answered as 1.1.
    Response res{status, version == 10 ? 10u : 11u};
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = status == bhttp::status::not_found
                     ? std::string("404 page not found")
                     : fmt::format("{} {}", static_cast<unsigned>(status), bhttp::obsolete_reason(status));
    return res;
}

}  // namespace

struct MetricsListener::Impl {
    Impl(std::function<std::string()> r, std::function<void(std::string)> f)
        : render(std::move(r)), fault_log(std::move(f)) {
        if (!fault_log) fault_log = [](std::string text) { util::Sink::err().write(std::move(text)); };
    }

    // Declared before the io_context: coroutine frames still queued when it is destroyed may
    // touch them.
    std::function<std::string()> render;
    std::function<void(std::string)> fault_log;
    std::unordered_set<beast::tcp_stream*> sessions;  // on the listener's thread only

    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::thread thread;

    // The completion of a coroutine of `what`: an exception that ended it goes on the fault log.
    auto reporter(std::string_view what) {
        return [this, what](std::exception_ptr e) {
            if (e) fault_log(format_ended_by_fault(local_now(), what, std::move(e)));
        };
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(kTok);
            if (!acceptor.is_open()) co_return;
            if (ec) {
                // Out of descriptors and the like: back off instead of spinning on the error.
                asio::steady_timer pause(io, 50ms);
                co_await pause.async_wait(kTok);
                continue;
            }
            if (sessions.size() >= kMaxConnections) {
                boost::system::error_code ignored;
                socket.close(ignored);
                continue;
            }
            // A fault ends that one connection, never the listener's thread.
            asio::co_spawn(io, session(std::move(socket)), reporter("metrics connection"));
        }
    }

    asio::awaitable<void> session(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        sessions.insert(&stream);
        // Declared after the stream, so it is destroyed first and the set does not keep a dangling
        // pointer, also when an exception ends the session.
        struct Leave {
            Impl& impl;
            beast::tcp_stream& stream;
            ~Leave() { impl.sessions.erase(&stream); }
        } leave{*this, stream};

        // Lives across requests: bytes read past the end of one request are the start of the next.
        // The parser, in contrast, serves a single message and is made anew each time.
        beast::flat_buffer buffer(kBufferLimit);
        for (;;) {
            bhttp::request_parser<bhttp::string_body> parser;
            parser.header_limit(kHeaderLimit);
            parser.body_limit(kBodyLimit);
            // Set once per request and not renewed before the body, so header and body share the
            // 10 seconds.
            stream.expires_after(kReadTimeout);
            auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kTok);
            // The parser failed before a version could be relied on, so these early refusals
            // answer as 1.1.
            if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
                co_await refuse(stream, bhttp::status::request_header_fields_too_large, 11);
                break;
            }
            if (ec == bhttp::error::body_limit) {  // a Content-Length beyond the limit
                co_await refuse(stream, bhttp::status::payload_too_large, 11);
                break;
            }
            if (ec) {
                if (is_parse_error(ec)) co_await refuse(stream, bhttp::status::bad_request, 11);
                break;
            }
            const auto& head = parser.get();
            // Runs before any more of the body is read, so a request with ambiguous length is
            // refused and its connection closed instead of reused.
            if (auto framing = check_framing(head.version(), head); framing.verdict != Framing::ok) {
                co_await refuse(stream,
                                framing.verdict == Framing::not_implemented ? bhttp::status::not_implemented
                                                                            : bhttp::status::bad_request,
                                head.version());
                break;
            }
            if (!parser.is_done()) {
                auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, kTok);
                // A chunked body declares no total length, so its excess shows up only while it is
                // being read.
                if (bec == bhttp::error::body_limit) {
                    co_await refuse(stream, bhttp::status::payload_too_large, head.version());
                    break;
                }
                if (bec) {
                    if (is_parse_error(bec))
                        co_await refuse(stream, bhttp::status::bad_request, head.version());
                    break;
                }
            }

            const auto& req = parser.get();
            Response res;
            if (req.method() == bhttp::verb::get && is_metrics_target(req.target())) {
                res = Response{bhttp::status::ok, req.version() == 10 ? 10u : 11u};
                res.set(bhttp::field::content_type, util::metrics::kContentType);
                // Runs on the listener's thread and holds up every other session until it returns.
                // An exception leaves the coroutine and ends just this connection.
                res.body() = render();
            } else {
                res = plain(bhttp::status::not_found, req.version());
            }
            const bool keep = req.keep_alive();
            res.keep_alive(keep);
            // Needs the finished body, since it derives Content-Length from it.
            res.prepare_payload();
            stream.expires_after(kWriteTimeout);
            auto [wec, wn] = co_await bhttp::async_write(stream, res, kTok);
            if (wec || !keep) break;
        }
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream.close();
    }

    // Every caller leaves its loop afterwards, so the result of the write does not matter and the
    // response announces the close.
    static asio::awaitable<void> refuse(beast::tcp_stream& stream, bhttp::status status, unsigned version) {
        Response res = plain(status, version);
        res.keep_alive(false);
        res.prepare_payload();
        stream.expires_after(kWriteTimeout);
        co_await bhttp::async_write(stream, res, kTok);
    }
};

MetricsListener::MetricsListener(std::function<std::string()> render,
                                 std::function<void(std::string)> fault_log)
    : impl_(std::make_unique<Impl>(std::move(render), std::move(fault_log))) {}

MetricsListener::~MetricsListener() { stop(); }

util::Status MetricsListener::listen(const std::string& host, std::int64_t port) {
    return bind_and_listen(impl_->acceptor, host, port);
}

// After listening on port 0 this gives the port the system chose; it is 0 while the acceptor is
// not open.
std::uint16_t MetricsListener::port() const {
    boost::system::error_code ec;
    auto endpoint = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

void MetricsListener::start() {
    Impl* im = impl_.get();
    if (im->thread.joinable()) return;
    asio::co_spawn(im->io, im->accept_loop(), im->reporter("metrics listener"));
    im->thread = std::thread([im] { im->io.run(); });
}

// After the join the thread is no longer joinable, so a second call, such as the destructor's,
// does nothing.
void MetricsListener::stop() {
    Impl* im = impl_.get();
    if (!im->thread.joinable()) return;
    // Closing the sockets ends every pending operation, so each coroutine finishes and run() returns.
    asio::post(im->io, [im] {
        boost::system::error_code ignored;
        im->acceptor.close(ignored);
        // Posted to the listener's thread because the set and sockets belong to it. Closing a
        // socket only queues the completions, so no session erases itself during this loop.
        for (auto* stream : im->sessions) stream->socket().close(ignored);
    });
    im->thread.join();
}

}  // namespace brimvale::http
