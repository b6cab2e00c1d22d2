#include "pg/conninfo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <charconv>

namespace brimvale::pg {

namespace {

constexpr std::array<std::string_view, 4> accepted_sslmodes = {"disable", "require", "verify-ca",
                                                               "verify-full"};

// Always sent last in options: timestamps, floats and text are parsed in these forms.
constexpr std::string_view session_options = "-c DateStyle=ISO,MDY -c extra_float_digits=2";

// Sent first, so that the user's options can set another: no statement outlives the request it
// serves (10 s from the end of its header), even when the request's own cancel cannot reach the
// server.
constexpr std::string_view default_options = "-c statement_timeout=10s";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string> split_list(const std::string& value) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto comma = value.find(',', start);
        out.push_back(value.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

bool is_numeric_address(const std::string& host) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    return !ec;
}

util::Result<std::optional<std::chrono::seconds>> parse_timeout(const std::string& text) {
    std::string_view v = text;
    while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
    if (v.empty()) return std::optional<std::chrono::seconds>{};
    long long secs = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
    if (ec != std::errc{} || ptr != v.data() + v.size()) {
        return util::fail(
            fmt::format("invalid integer value \"{}\" for connection option \"connect_timeout\"", text));
    }
    // Like libpq: zero or less waits indefinitely, and a single second is too short to be meant.
    if (secs <= 0) return std::optional<std::chrono::seconds>{};
    return std::optional<std::chrono::seconds>{std::chrono::seconds(std::max(secs, 2LL))};
}

// With several servers a connection must reach the one that takes writes (the primary, wherever
// a failover has put it): read-write unless the string or PGTARGETSESSIONATTRS says otherwise. The
// value is written out because each server is then tried on its own with it. A single server keeps
// libpq's own default.
void choose_target_session(ConnectSettings& out, std::size_t servers, const EnvLookup& env) {
    if (servers < 2 || out.find("target_session_attrs") != nullptr) return;
    const char* v = env ? env("PGTARGETSESSIONATTRS") : nullptr;
    out.params.emplace_back("target_session_attrs", v != nullptr ? v : "read-write");
}

}  // namespace

util::Status check_sslmode(std::string_view mode) {
    if (std::find(accepted_sslmodes.begin(), accepted_sslmodes.end(), mode) != accepted_sslmodes.end()) {
        return {};
    }
    return util::fail(fmt::format(
        "unsupported sslmode \"{}\": the accepted modes are \"disable\", \"require\", \"verify-ca\" and "
        "\"verify-full\"",
        mode));
}

bool ConnectSettings::needs_resolution() const noexcept {
    return std::any_of(hosts.begin(), hosts.end(), [](const HostEntry& h) { return h.resolve; });
}

const std::string* ConnectSettings::find(std::string_view keyword) const noexcept {
    for (const auto& [k, v] : params) {
        if (k == keyword) return &v;
    }
    return nullptr;
}

util::Result<std::vector<std::pair<std::string, std::string>>> split_conninfo(std::string_view s) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (true) {
        while (i < n && is_space(s[i])) ++i;
        if (i == n) break;

        std::size_t key_start = i;
        while (i < n && s[i] != '=' && !is_space(s[i])) ++i;
        std::string key(s.substr(key_start, i - key_start));
        while (i < n && is_space(s[i])) ++i;
        if (i == n || s[i] != '=') {
            return util::fail(fmt::format("missing \"=\" after \"{}\" in connection info string", key));
        }
        ++i;
        while (i < n && is_space(s[i])) ++i;

        std::string value;
        if (i < n && s[i] == '\'') {
            ++i;
            bool closed = false;
            while (i < n) {
                char c = s[i++];
                if (c == '\\' && i < n) {
                    value.push_back(s[i++]);
                } else if (c == '\'') {
                    closed = true;
                    break;
                } else {
                    value.push_back(c);
                }
            }
            if (!closed) return util::fail("unterminated quoted string in connection info string");
        } else {
            while (i < n && !is_space(s[i])) {
                char c = s[i++];
                if (c == '\\' && i < n) c = s[i++];
                value.push_back(c);
            }
        }

        auto same = std::find_if(out.begin(), out.end(), [&](const auto& kv) { return kv.first == key; });
        if (same != out.end()) {
            same->second = std::move(value);
        } else {
            out.emplace_back(std::move(key), std::move(value));
        }
    }
    return out;
}

namespace {

std::optional<std::string> env_value(const EnvLookup& env, const char* name) {
    const char* v = env ? env(name) : nullptr;
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

// The keywords that say where the servers are and how to reach them, which are interpreted here;
// every other keyword goes to the settings' parameters as it is.
struct ServerKeywords {
    std::optional<std::string> host, hostaddr, port, options, timeout;
};

util::Result<ServerKeywords> sort_keywords(std::vector<std::pair<std::string, std::string>>& pairs,
                                           ConnectSettings& out) {
    ServerKeywords keys;
    for (auto& [key, value] : pairs) {
        if (key == "binary_parameters") continue;
        if (key == "host") {
            keys.host = std::move(value);
        } else if (key == "hostaddr") {
            keys.hostaddr = std::move(value);
        } else if (key == "port") {
            keys.port = std::move(value);
        } else if (key == "options") {
            keys.options = std::move(value);
        } else if (key == "client_encoding") {
            continue;  // always UTF8
        } else {
            if (key == "sslmode") {
                auto ok = check_sslmode(value);
                if (!ok) return util::fail(std::move(ok).error());
            }
            if (key == "connect_timeout") keys.timeout = value;
            out.params.emplace_back(std::move(key), std::move(value));
        }
    }
    return keys;
}

// What every session of ours is opened with: the default options, the user's, our own last; UTF8;
// our name unless the user gave one.
void add_session_params(ConnectSettings& out, const std::optional<std::string>& options) {
    std::string opts(default_options);
    if (options && !options->empty()) opts += ' ' + *options;
    opts += ' ';
    opts += session_options;
    out.params.emplace_back("options", std::move(opts));
    out.params.emplace_back("client_encoding", "UTF8");
    if (!out.find("fallback_application_name"))
        out.params.emplace_back("fallback_application_name", "brimvale");
}

// One entry per host of the list, each with its port: one port for all, or one per host.
util::Status add_hosts(ConnectSettings& out, const std::string& host,
                       const std::optional<std::string>& port) {
    auto hosts = split_list(host);
    std::vector<std::string> ports = port ? split_list(*port) : std::vector<std::string>{};
    if (ports.size() > 1 && ports.size() != hosts.size()) {
        return util::fail(
            fmt::format("could not match {} port numbers to {} hosts", ports.size(), hosts.size()));
    }
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        HostEntry e;
        e.host = hosts[i];
        if (ports.size() == 1) e.port = ports[0];
        if (ports.size() > 1) e.port = ports[i];
        // Socket directories (and abstract sockets, "@name") and literal addresses need no lookup.
        e.resolve =
            !e.host.empty() && e.host.front() != '/' && e.host.front() != '@' && !is_numeric_address(e.host);
        out.hosts.push_back(std::move(e));
    }
    return {};
}

}  // namespace

util::Result<ConnectSettings> parse_conninfo(std::string_view conninfo, const EnvLookup& env) {
    auto pairs = split_conninfo(conninfo);
    if (!pairs) return util::fail(std::move(pairs).error());

    ConnectSettings out;
    auto keys = sort_keywords(*pairs, out);
    if (!keys) return util::fail(std::move(keys).error());
    auto& [host, hostaddr, port, options, timeout] = *keys;

    if (!options) options = env_value(env, "PGOPTIONS");
    add_session_params(out, options);

    if (!timeout) timeout = env_value(env, "PGCONNECT_TIMEOUT");
    if (timeout) {
        auto t = parse_timeout(*timeout);
        if (!t) return util::fail(std::move(t).error());
        out.connect_timeout = *t;
    }

    if (!hostaddr) hostaddr = env_value(env, "PGHOSTADDR");
    if (hostaddr && !hostaddr->empty()) {
        // The user chose the addresses; host then only names the server for TLS and .pgpass.
        out.hostaddr = *hostaddr;
        if (host) out.params.emplace_back("host", *host);
        if (port) out.params.emplace_back("port", *port);
        choose_target_session(out, split_list(*hostaddr).size(), env);
        return out;
    }

    if (!host) host = env_value(env, "PGHOST");
    out.port = port.value_or("");
    if (!host || host->empty()) {
        if (port) out.params.emplace_back("port", *port);
        return out;
    }
    if (auto st = add_hosts(out, *host, port); !st) return util::fail(std::move(st).error());
    choose_target_session(out, out.hosts.size(), env);
    return out;
}

}  // namespace brimvale::pg
