#pragma once
// The source a Context reads its request body from. The server's connection implements it over
// the socket; tests may implement it over a string.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "util/error.hpp"

namespace brimvale::http {

class BodyReader {
public:
    virtual ~BodyReader() = default;
    // The next piece of the body, or an empty view once the body is complete. The view stays valid
    // until the next call. After an error every later call fails too.
    virtual boost::asio::awaitable<util::Result<std::string_view>> read_some() = 0;
    // Whether the whole body has been read.
    virtual bool done() const noexcept = 0;
    // The announced length; nullopt for a chunked body.
    virtual std::optional<std::uint64_t> content_length() const noexcept = 0;
};

}  // namespace brimvale::http
