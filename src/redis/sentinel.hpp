#pragma once
// Finding the master through Sentinels: what their answers and the servers' answers mean, which
// Sentinel to ask first, and which master address the client holds on to. No I/O here; the client
// (client.cpp) does the asking and the connecting.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "redis/protocol.hpp"

namespace brimvale::redis {

struct Address {
    std::string host;
    std::int64_t port = 0;

    // "host:port", an IPv6 address in brackets, as error texts name servers.
    std::string text() const;
    friend bool operator==(const Address&, const Address&) = default;
};

// The answer to SENTINEL get-master-addr-by-name: an address, or nil when that Sentinel watches no
// master of that name. Anything else (an error reply, a port that is no port) is malformed, and
// `why` says how.
struct MasterAnswer {
    enum class Kind { address, unknown, malformed };
    Kind kind = Kind::malformed;
    Address address;
    std::string why;
};
MasterAnswer read_master_answer(const Reply& reply);

// The first element of a ROLE reply.
enum class Role { master, replica, sentinel, unknown };
Role read_role(const Reply& reply);

// An error reply by which a server says it no longer takes the master's part: a replica refusing a
// write (READONLY), or a replica cut off from its master (MASTERDOWN). The address that led there
// is no longer the master's.
bool says_not_master(std::string_view error);

// The Sentinels in the order to ask them: as configured, except that the one that answered last
// goes first, so a Sentinel that is down costs a failed attempt once, not on every question.
class SentinelRoster {
public:
    explicit SentinelRoster(std::vector<Address> sentinels) : order_(std::move(sentinels)) {}

    const std::vector<Address>& order() const noexcept { return order_; }
    void answered(const Address& sentinel);

private:
    std::vector<Address> order_;
};

// The master address the client connects to. It is learned from a Sentinel once the server there
// has said it is a master, and forgotten as soon as a connection to it fails or it says it is no
// longer the master, so that the next connection asks the Sentinels instead of trying it again.
// Connections keep the address they were opened to: one to an address that is no longer current
// must not carry another command.
class MasterTracker {
public:
    const std::optional<Address>& current() const noexcept { return current_; }
    void confirmed(const Address& master) { current_ = master; }
    // A failure at an address the client has since moved away from says nothing about the current
    // master.
    void failed(const Address& server) {
        if (current_ == server) current_.reset();
    }
    bool serves(const Address& server) const { return current_ == server; }

private:
    std::optional<Address> current_;
};

}  // namespace brimvale::redis
