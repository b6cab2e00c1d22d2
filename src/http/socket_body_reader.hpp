#pragma once
// The body of the request a connection is serving, read from its socket on demand under the read
// deadline (the server's own files only), and the parser it is read through.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/body_reader.hpp"
#include "http/context.hpp"
#include "util/error.hpp"

namespace brimvale::http::detail {

struct Connection;

using RequestParser = bhttp::request_parser<bhttp::buffer_body>;

// Reads the body of the current request from the connection, on demand, under the read deadline.
class SocketBodyReader final : public BodyReader {
public:
    SocketBodyReader(Connection& c, RequestParser& parser, Clock::time_point deadline, bool expect_continue,
                     std::size_t pending_limit);
    ~SocketBodyReader() override;
    SocketBodyReader(const SocketBodyReader&) = delete;
    SocketBodyReader& operator=(const SocketBodyReader&) = delete;

    asio::awaitable<util::Result<std::string_view>> read_some() override;

    bool done() const noexcept override { return direct_ ? remaining_ == 0 : parser_.is_done(); }
    std::uint64_t received() const noexcept { return received_; }
    std::optional<std::uint64_t> content_length() const noexcept override {
        auto length = parser_.content_length();
        if (!length) return std::nullopt;
        return *length;
    }

    // Whether the body was refused because the connection had no room for it (see read_some).
    bool refused_for_memory() const noexcept { return refused_for_memory_; }
    const std::string& error() const noexcept { return error_; }
    // The client was told to wait for "100 Continue" and never got it: it may not send the body.
    bool body_withheld() const noexcept { return expect_continue_ && !continue_sent_; }

    // Whether what is left of the body is small enough to read and drop after the response.
    bool drainable(std::size_t limit) const noexcept {
        if (!error_.empty() || body_withheld()) return false;
        if (direct_) return remaining_ <= limit;
        if (parser_.chunked()) return true;  // unknown length: tried, up to the limit
        auto remaining = parser_.content_length_remaining();
        return remaining && *remaining <= limit;
    }

    asio::awaitable<bool> drain(std::size_t limit);

private:
    // A body of announced length is read past the parser: what came with the header is handed
    // out where it lies in the read buffer, the rest is read from the socket straight into the
    // piece handed out.
    asio::awaitable<util::Result<std::string_view>> read_direct();
    std::unexpected<util::Error> fail_with(std::string text);
    std::unexpected<util::Error> fail_with(const boost::system::error_code& ec);

    Connection& c_;
    RequestParser& parser_;
    Clock::time_point deadline_;
    bool expect_continue_;
    std::size_t pending_limit_;  // unparsed bytes kept while a chunk header or trailer is incomplete
    std::uint64_t received_ = 0;
    bool direct_ = false;          // read past the parser (see read_direct)
    std::uint64_t remaining_ = 0;  // of a body read that way
    std::size_t handed_out_ = 0;   // bytes of the read buffer in the last piece, consumed at the next read
    bool continue_sent_ = false;
    bool refused_for_memory_ = false;
    std::string error_;
};

}  // namespace brimvale::http::detail
