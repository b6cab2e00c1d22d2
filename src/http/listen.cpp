/*
 * Turns a host and port into one endpoint, then opens, binds and listens on it, reporting the
 * first step that fails. A bind or listen failure closes the acceptor again, so the caller is not
 * left with a half-prepared socket.
 */
#include "http/listen.hpp"

#include <fmt/format.h>

namespace brimvale::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

util::Status bind_and_listen(tcp::acceptor& acceptor, const std::string& host, std::int64_t port) {
    auto where = fmt::format("listen tcp {}:{}", host, port);
    // Must precede the casts to 16 bits, which would turn 70000 into 4464. Port 0 passes and lets
    // the system choose a free port.
    if (port < 0 || port > 65535) return util::fail(where + ": invalid port");
    boost::system::error_code ec;
    tcp::endpoint endpoint;
    if (host.empty()) {
        endpoint = tcp::endpoint(tcp::v4(), static_cast<std::uint16_t>(port));
    } else if (auto address = asio::ip::make_address(host, ec); !ec) {
        endpoint = tcp::endpoint(address, static_cast<std::uint16_t>(port));
    } else {
        // A name: resolved once, before serving starts.
        tcp::resolver resolver(acceptor.get_executor());
        auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
        if (ec) return util::fail(where + ": " + ec.message());
        if (results.empty()) return util::fail(where + ": no address for host");
        // Only the first resolved address is used, even when the name has several.
        endpoint = results.begin()->endpoint();
    }
    if (acceptor.open(endpoint.protocol(), ec); ec) return util::fail(where + ": socket: " + ec.message());
    // The option needs an open socket and must be set before bind to have effect. Its error is not
    // fatal: bind overwrites ec.
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (acceptor.bind(endpoint, ec); ec) {
        acceptor.close();
        return util::fail(where + ": bind: " + ec.message());
    }
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
        acceptor.close();
        return util::fail(where + ": " + ec.message());
    }
    return {};
}

}  // namespace brimvale::http
