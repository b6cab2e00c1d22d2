#pragma once
// The connection string as libpq will see it. We parse the keyword=value form ourselves because it
// carries binary_parameters, a keyword of ours that libpq would refuse, and because host names must
// be resolved before libpq's non-blocking connect (which would resolve them blockingly).

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace brimvale::pg {

// The TLS modes a connection accepts: "disable", "require", "verify-ca", "verify-full". Anything
// else (libpq's own "allow" and "prefer" included) is refused before any network traffic.
util::Status check_sslmode(std::string_view mode);

// One host of a (possibly comma-separated) host list and the port libpq will use with it.
struct HostEntry {
    std::string host;
    std::string port;      // empty: libpq's default
    bool resolve = false;  // a name to look up before connecting (not an address, not a socket dir)
};

struct ConnectSettings {
    // Keyword/value pairs for PQconnectStartParams, except host, hostaddr and port, which are
    // rebuilt from `hosts` for every connection attempt after name resolution.
    std::vector<std::pair<std::string, std::string>> params;
    std::vector<HostEntry> hosts;  // empty: libpq's defaults (PGHOST or the default socket dir)
    std::string hostaddr;          // given by the user: used as it is, nothing is resolved
    std::string port;              // the port value as given (kept when nothing is resolved)
    std::optional<std::chrono::seconds> connect_timeout;  // our own deadline for one connect

    bool needs_resolution() const noexcept;
    const std::string* find(std::string_view keyword) const noexcept;
};

using EnvLookup = std::function<const char*(const char*)>;

// Splits a keyword=value connection string (libpq's quoting rules: single quotes, backslash
// escapes). Later occurrences of a keyword replace earlier ones.
util::Result<std::vector<std::pair<std::string, std::string>>> split_conninfo(std::string_view conninfo);

// The settings for every connection of a pool: binary_parameters removed (statements with
// parameters always use one unnamed extended-protocol exchange), sslmode checked, and the session
// settings the service relies on added: client_encoding UTF8, DateStyle ISO, MDY and
// extra_float_digits 2. These go after any options the user gave (in the string, or PGOPTIONS when
// the string has none) so that the user's other settings still apply but cannot change the formats
// we parse. A default statement_timeout of 10 s goes before them, so that the user's own wins.
// With more than one server (a host or hostaddr list), target_session_attrs is always set: as
// given, else from PGTARGETSESSIONATTRS, else read-write. `env` reads PGOPTIONS,
// PGCONNECT_TIMEOUT, PGHOST, PGHOSTADDR and PGTARGETSESSIONATTRS.
util::Result<ConnectSettings> parse_conninfo(std::string_view conninfo, const EnvLookup& env);

}  // namespace brimvale::pg
