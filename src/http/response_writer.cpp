// Writing answers to a connection: the answer made whole, the refusals, and the answer whose body
// goes out in pieces while it is made.

#include "http/response_writer.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <ctime>
#include <iterator>
#include <tuple>

#include "http/response_head.hpp"
#include "http/server_impl.hpp"
#include "util/time.hpp"

namespace brimvale::http::detail {

namespace {

constexpr std::size_t kKeptHead = 4 * 1024;  // a larger response head buffer is given back too

// "Tue, 07 May 2024 10:00:00 GMT", formatted once per second per thread.
std::string_view http_date() {
    thread_local std::time_t cached_second = -1;
    thread_local std::string text;
    std::time_t now = std::time(nullptr);
    if (now != cached_second) {
        text = util::format_http_date(now);
        cached_second = now;
    }
    return text;
}

}  // namespace

std::string refusal_text(bhttp::status status, std::string_view why) {
    std::string text = fmt::format("{} {}", static_cast<unsigned>(status), bhttp::obsolete_reason(status));
    if (!why.empty()) fmt::format_to(std::back_inserter(text), ": {}", why);
    return text;
}

asio::awaitable<bool> write_response(Connection& c, Context& ctx, bool keep) {
    auto& res = ctx.response;
    res.version(ctx.request.version() == 10 ? 10 : 11);
    res.keep_alive(keep);
    auto code = res.result_int();
    if (code / 100 == 1 || code == 204 || code == 304) {
        ctx.clear_body();
        res.erase(bhttp::field::content_length);
    } else {
        res.content_length(ctx.body().size());
    }
    if (!res.count(bhttp::field::date)) res.set(bhttp::field::date, http_date());
    c.head.clear();
    append_response_head(c.head, res);
    // A HEAD answer says how long the body would be; the body itself is not sent.
    std::string_view body;
    if (ctx.request.method() != bhttp::verb::head) body = ctx.body();
    std::array<asio::const_buffer, 2> parts{asio::buffer(c.head), asio::buffer(body.data(), body.size())};
    boost::system::error_code ec;
    // Most answers fit in the socket's send buffer and go out at once, without a timer or the
    // reset option; only the rest of a larger one is written under the deadline.
    std::size_t sent = c.stream.socket().write_some(parts, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec = {};
        sent = 0;
    }
    const std::size_t total = c.head.size() + body.size();
    if (!ec && sent < total) {
        if (sent < c.head.size()) {
            parts[0] += sent;
        } else {
            parts[0] = asio::const_buffer();
            parts[1] += sent - c.head.size();
        }
        c.stream.expires_at(ctx.deadline);
        // Reset when the write deadline passes; back to an orderly close once all is handed over.
        set_abortive_close(c.stream.socket(), true);
        std::tie(ec, std::ignore) = co_await asio::async_write(c.stream, parts, kTok);
        if (!ec) set_abortive_close(c.stream.socket(), false);
    }
    if (c.head.capacity() > kKeptHead) std::string().swap(c.head);
    co_return !ec;
}

asio::awaitable<void> write_refusal(Connection& c, bhttp::status status, unsigned version,
                                    std::string_view why) {
    bhttp::response<bhttp::string_body> res{status, version == 10 ? 10u : 11u};
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.set(bhttp::field::date, http_date());
    res.body() = refusal_text(status, why);
    res.set(bhttp::field::connection, "close");
    res.content_length(res.body().size());
    c.stream.expires_after(c.impl.options.write_timeout);
    set_abortive_close(c.stream.socket(), true);
    auto [ec, n] = co_await bhttp::async_write(c.stream, res, kTok);
    if (!ec) set_abortive_close(c.stream.socket(), false);
}

asio::awaitable<util::Status> SocketBodyWriter::start(Context& ctx, std::string_view first) {
    auto& res = ctx.response;
    head_only_ = ctx.request.method() == bhttp::verb::head;
    deadline_ = ctx.deadline;
    chunked_ = ctx.request.version() != 10;
    res.version(chunked_ ? 11 : 10);
    // A body that ends with the connection cannot keep it; a chunked one can, once the
    // request has been read whole.
    keep_ = chunked_ && request_keep_alive_ && !c_.impl.shutting_down && reader_.done();
    res.keep_alive(keep_);
    res.erase(bhttp::field::content_length);
    if (chunked_) res.set(bhttp::field::transfer_encoding, "chunked");
    if (!res.count(bhttp::field::date)) res.set(bhttp::field::date, http_date());
    c_.head.clear();
    append_response_head(c_.head, res);
    started_ = true;
    // Until the body's end has gone, a deadline that finds bytes unsent resets the
    // connection (see set_abortive_close).
    set_abortive_close(c_.stream.socket(), true);
    co_return co_await send(c_.head, first);
}

asio::awaitable<util::Status> SocketBodyWriter::write(std::string_view piece) {
    if (piece.empty() && !failed_) co_return util::Status{};
    co_return co_await send({}, piece);
}

asio::awaitable<util::Status> SocketBodyWriter::finish() {
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    auto st = co_await send(chunked_ && !head_only_ ? kLastChunk : std::string_view(), {});
    if (!st) co_return st;
    finished_ = true;
    set_abortive_close(c_.stream.socket(), false);
    co_return st;
}

void SocketBodyWriter::end_unfinished() {
    if (chunked_) {
        set_abortive_close(c_.stream.socket(), false);
        return;
    }
    set_abortive_close(c_.stream.socket(), true);
    c_.stream.close();
}

asio::awaitable<util::Status> SocketBodyWriter::send(std::string_view head, std::string_view piece) {
    if (failed_) co_return util::fail("write answer: the answer was cut");
    if (head_only_) piece = {};
    char size_line[24];
    std::size_t size_length = 0;
    if (chunked_ && !piece.empty()) {
        auto res = std::to_chars(size_line, size_line + 16, piece.size(), 16);
        res.ptr[0] = '\r';
        res.ptr[1] = '\n';
        size_length = static_cast<std::size_t>(res.ptr + 2 - size_line);
    }
    static constexpr std::string_view kChunkEnd = "\r\n";
    std::array<asio::const_buffer, 4> parts{
        asio::buffer(head.data(), head.size()), asio::buffer(size_line, size_length),
        asio::buffer(piece.data(), piece.size()),
        size_length > 0 ? asio::buffer(kChunkEnd.data(), kChunkEnd.size()) : asio::const_buffer()};
    c_.stream.expires_at(deadline_);
    auto [ec, n] = co_await asio::async_write(c_.stream, parts, kTok);
    bytes_ += n;
    if (ec) {
        failed_ = true;
        if (ec == beast::error::timeout) co_return util::fail("write answer: i/o timeout");
        co_return util::fail("write answer: " + ec.message());
    }
    co_return util::Status{};
}

}  // namespace brimvale::http::detail
