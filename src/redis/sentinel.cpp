#include "redis/sentinel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace brimvale::redis {

std::string Address::text() const {
    if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

MasterAnswer read_master_answer(const Reply& reply) {
    MasterAnswer out;
    if (reply.type == ReplyType::nil) {
        out.kind = MasterAnswer::Kind::unknown;
        return out;
    }
    if (reply.type == ReplyType::error) {
        out.why = reply.str;
        return out;
    }
    if (reply.type != ReplyType::array || reply.elements.size() != 2 ||
        reply.elements[0].type != ReplyType::string || reply.elements[1].type != ReplyType::string) {
        out.why = fmt::format("unexpected {} reply", type_name(reply.type));
        return out;
    }
    const std::string& host = reply.elements[0].str;
    const std::string& port = reply.elements[1].str;
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (host.empty() || ec != std::errc{} || end != port.data() + port.size() || n < 1 || n > 65535) {
        out.why = fmt::format("no address in the reply: \"{}\" \"{}\"", host, port);
        return out;
    }
    out.kind = MasterAnswer::Kind::address;
    out.address = Address{host, n};
    return out;
}

Role read_role(const Reply& reply) {
    if (reply.type != ReplyType::array || reply.elements.empty()) return Role::unknown;
    const Reply& first = reply.elements.front();
    if (first.type != ReplyType::string && first.type != ReplyType::status) return Role::unknown;
    if (first.str == "master") return Role::master;
    if (first.str == "slave" || first.str == "replica") return Role::replica;
    if (first.str == "sentinel") return Role::sentinel;
    return Role::unknown;
}

bool says_not_master(std::string_view error) {
    // The first word of an error reply is its code.
    const std::string_view code = error.substr(0, error.find(' '));
    return code == "READONLY" || code == "MASTERDOWN";
}

void SentinelRoster::answered(const Address& sentinel) {
    const auto it = std::find(order_.begin(), order_.end(), sentinel);
    if (it != order_.end()) std::rotate(order_.begin(), it, it + 1);
}

}  // namespace brimvale::redis
