#pragma once
// Where a Context writes an answer whose body is made while it is sent (a list read row by row).
// The server's connection implements it over the socket; without one the body is kept whole.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

#include "util/error.hpp"

namespace brimvale::http {

struct Context;

class BodyWriter {
public:
    virtual ~BodyWriter() = default;
    // Sends the head of ctx.response (status and fields as set; the length of the body unknown)
    // and `first`, the start of the body. HTTP/1.1 callers get the body in chunks, HTTP/1.0
    // callers a body that ends with the connection.
    virtual boost::asio::awaitable<util::Status> start(Context& ctx, std::string_view first) = 0;
    // The next piece of the body, sent under the write deadline.
    virtual boost::asio::awaitable<util::Status> write(std::string_view piece) = 0;
    // The end of the body (the last chunk).
    virtual boost::asio::awaitable<util::Status> finish() = 0;
    // The body cannot be completed: the connection ends without the body's end, so that the
    // client cannot take what it got for the whole answer.
    virtual void cut() noexcept = 0;
    virtual bool started() const noexcept = 0;
};

}  // namespace brimvale::http
