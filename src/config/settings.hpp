#pragma once
// The PostgreSQL and Redis connection settings records and the PostgreSQL connection string: read
// from the environment with the rest of the configuration, used by the database layer.

#include <cstdint>
#include <string>
#include <vector>

namespace brimvale::config {

// PostgreSQL connection settings, in the order the configuration dump prints them.
struct DBConfig {
    std::string Host;
    std::int64_t Port = 0;
    std::string User;
    std::string Password;
    std::string Database;
    bool Debug = false;
    std::string SslMode;
    // Set only when the port was given as a comma-separated list (one port per server of a Host
    // list, as libpq takes them): the text as given, for the configuration dump, and each port;
    // Port then holds the first.
    std::string PortList;
    std::vector<std::int64_t> Ports;

    // keyword=value connection string: user, password, dbname, host, port, sslmode, each value in
    // single quotes with ' and \ escaped by a backslash; a port list is written as its ports in
    // decimal, separated by commas.
    std::string DBURI() const;
};

// A server named by host (a name or an address) and port.
struct HostPort {
    std::string Host;
    std::int64_t Port = 0;

    friend bool operator==(const HostPort&, const HostPort&) = default;
};

struct RedisConfig {
    std::string Host;
    std::int64_t Port = 0;
    std::string Password;
    // When Sentinels are named, the client asks them where the master named MasterName is and
    // follows it when they fail over; Host and Port are then not used. SentinelPassword
    // authenticates to the Sentinels (Password to the master). None of them is in the
    // configuration dump.
    std::vector<HostPort> Sentinels;
    std::string MasterName;
    std::string SentinelPassword;
};

}  // namespace brimvale::config
