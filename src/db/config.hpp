#pragma once
// The database layer's names for the connection settings records (which the configuration reads)
// and the check of a TLS mode.

#include <string>

#include "config/settings.hpp"
#include "util/error.hpp"

namespace brimvale::db {

using Config = config::DBConfig;
using RedisConfig = config::RedisConfig;
using HostPort = config::HostPort;

// The TLS modes the connection accepts; any other fails every connection attempt with an error that
// names the mode and the four accepted ones.
util::Status check_sslmode(const std::string& mode);

}  // namespace brimvale::db
