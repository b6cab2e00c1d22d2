#pragma once
// Opening a listening socket for the API and the metrics port alike.

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

#include "util/error.hpp"

namespace brimvale::http {

// Binds `acceptor` to host:port and listens. An empty host means every IPv4 address; a name is
// resolved once, here. Failures read "listen tcp HOST:PORT: ...".
util::Status bind_and_listen(boost::asio::ip::tcp::acceptor& acceptor, const std::string& host,
                             std::int64_t port);

}  // namespace brimvale::http
