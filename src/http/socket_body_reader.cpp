// Reading a request's body from its connection: the "100 Continue", the parser fed from the read
// buffer under the read deadline, and the drain of a rest the handler left unread.

#include "http/socket_body_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/write.hpp>
#include <exception>
#include <utility>

#include "http/connection.hpp"

namespace brimvale::http::detail {

SocketBodyReader::SocketBodyReader(Connection& c, RequestParser& parser, Clock::time_point deadline,
                                   bool expect_continue, std::size_t pending_limit)
    : c_(c),
      parser_(parser),
      deadline_(deadline),
      expect_continue_(expect_continue),
      pending_limit_(pending_limit) {
    // Content-Length framing says where the body ends: nothing in it needs the parser.
    if (!parser_.is_done() && !parser_.chunked()) {
        if (auto length = parser_.content_length()) {
            direct_ = true;
            remaining_ = *length;
        }
    }
}

SocketBodyReader::~SocketBodyReader() { c_.buffer.consume(handed_out_); }

asio::awaitable<util::Result<std::string_view>> SocketBodyReader::read_some() {
    if (!error_.empty()) co_return util::fail("read request body: " + error_);
    if (done()) {
        c_.buffer.consume(std::exchange(handed_out_, 0));
        co_return std::string_view();
    }
    if (expect_continue_ && !continue_sent_) {
        continue_sent_ = true;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        c_.stream.expires_at(deadline_);
        auto [ec, n] = co_await asio::async_write(c_.stream, asio::buffer(kContinue), kTok);
        if (ec) co_return fail_with(ec);
    }
    if (direct_) co_return co_await read_direct();
    char* scratch = c_.scratch();
    for (;;) {
        std::size_t room = kReadChunk;
        if (c_.buffer.size() > 0) {
            auto& body = parser_.get().body();
            body.data = scratch;
            body.size = kScratchSize;
            boost::system::error_code ec;
            std::size_t used = 0;
            // The parser throws for a trailer field too large for its storage; it must
            // not escape into the event loop.
            try {
                used = parser_.put(c_.buffer.cdata(), ec);
            } catch (const std::exception& e) {
                co_return fail_with(e.what());
            }
            c_.buffer.consume(used);
            if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
            if (ec) co_return fail_with(ec);
            auto got = kScratchSize - body.size;
            received_ += got;
            if (got > 0 || parser_.is_done()) co_return std::string_view(scratch, got);
            if (used > 0) continue;
            // What is left is an unfinished chunk header or trailer: it may grow only to
            // the connection's own room for it, and beyond is refused for want of memory,
            // since a body never takes from the header budget.
            if (c_.buffer.size() >= pending_limit_) {
                refused_for_memory_ = true;
                co_return fail_with(
                    fmt::format("a chunk header or trailer beyond the {} KiB a connection "
                                "keeps for it",
                                pending_limit_ / 1024));
            }
            room = pending_limit_ - c_.buffer.size();
        }
        (void)c_.make_room(room, false);  // a body read always has its room
        c_.stream.expires_at(deadline_);
        auto [ec, n] = co_await c_.stream.async_read_some(c_.buffer.prepare(room), kTok);
        if (ec) co_return fail_with(ec);
        c_.buffer.commit(n);
    }
}

asio::awaitable<util::Result<std::string_view>> SocketBodyReader::read_direct() {
    c_.buffer.consume(std::exchange(handed_out_, 0));
    if (c_.buffer.size() > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(c_.buffer.size(), remaining_));
        handed_out_ = n;
        remaining_ -= n;
        received_ += n;
        co_return std::string_view(static_cast<const char*>(c_.buffer.cdata().data()), n);
    }
    const std::size_t room = c_.body_room(remaining_);
    char* into = c_.scratch(room);
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(room, remaining_));
    c_.stream.expires_at(deadline_);
    auto [ec, n] = co_await c_.stream.async_read_some(asio::buffer(into, want), kTok);
    if (ec) co_return fail_with(ec);
    remaining_ -= n;
    received_ += n;
    co_return std::string_view(into, n);
}

asio::awaitable<bool> SocketBodyReader::drain(std::size_t limit) {
    std::size_t total = 0;
    while (!done()) {
        auto piece = co_await read_some();
        if (!piece) co_return false;
        total += piece->size();
        if (total > limit && !done()) co_return false;
    }
    co_return true;
}

std::unexpected<util::Error> SocketBodyReader::fail_with(std::string text) {
    error_ = std::move(text);
    return util::fail("read request body: " + error_);
}

std::unexpected<util::Error> SocketBodyReader::fail_with(const boost::system::error_code& ec) {
    if (ec == beast::error::timeout) return fail_with("i/o timeout");
    if (ec == asio::error::eof) return fail_with("unexpected EOF");
    return fail_with(ec.message());
}

}  // namespace brimvale::http::detail
