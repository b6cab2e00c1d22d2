#include "config/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "util/json.hpp"
#include "util/strconv.hpp"
#include "util/text.hpp"

namespace brimvale::config {

namespace {

// One environment-backed field: its key (the tag), its name in messages, the text of its default
// (nullptr: stays zero), and where it lives in the record.
template <class Rec>
struct Field {
    std::string_view tag;
    std::string_view name;
    const char* def;
    std::variant<bool Rec::*, std::string Rec::*, std::int64_t Rec::*> member;
};

constexpr Field<Config> kServiceFields[] = {
    {"debug", "Debug", "true", &Config::Debug},
    {"host", "ServiceHost", "0.0.0.0", &Config::ServiceHost},
    {"port", "ServicePort", "8081", &Config::ServicePort},
};

constexpr Field<DBConfig> kDbFields[] = {
    {"service_host", "Host", "localhost", &DBConfig::Host},
    {"service_port", "Port", "5433", &DBConfig::Port},
    {"service_user", "User", "qorn", &DBConfig::User},
    {"service_pass", "Password", nullptr, &DBConfig::Password},
    {"service_database", "Database", "qorn", &DBConfig::Database},
    {"debug", "Debug", "false", &DBConfig::Debug},
    {"PGSSLMODE", "SslMode", "disable", &DBConfig::SslMode},
};

constexpr Field<RedisConfig> kRedisFields[] = {
    {"service_host", "Host", "localhost", &RedisConfig::Host},
    {"service_port", "Port", "6379", &RedisConfig::Port},
    {"service_pass", "Password", nullptr, &RedisConfig::Password},
};

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string join_name(std::string_view prefix, std::string_view key) {
    if (prefix.empty()) return upper(key);
    return upper(prefix) + "_" + upper(key);
}

std::optional<std::string> lookup(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

// `part` is the text the converter refused: the value itself, or one element of a port list.
util::Error conversion_error(const std::string& var, std::string_view field, const std::string& value,
                             std::string_view type, util::NumError reason, std::string_view part) {
    return util::Error(fmt::format("assigning {} to {}: converting '{}' to type {}. details: {}", var, field,
                                   value, type, util::num_error_text(part, reason)));
}

util::Error conversion_error(const std::string& var, std::string_view field, const std::string& value,
                             std::string_view type, util::NumError reason) {
    return conversion_error(var, field, value, type, reason, value);
}

// The database port may name one port per server of a host list ("5432,5433"), as libpq takes
// them; each element is an integer by the usual rules, and Port keeps the first.
util::Status load_port_list(DBConfig& rec, const std::string& var, std::string_view field,
                            const std::string& value) {
    std::vector<std::int64_t> ports;
    for (std::size_t start = 0;;) {
        const std::size_t comma = value.find(',', start);
        const std::string_view part = std::string_view(value).substr(start, comma - start);
        const util::ParsedInt n = util::parse_int(part, 0, 64);
        if (!n.ok()) return util::fail(conversion_error(var, field, value, "int64", n.error, part));
        ports.push_back(n.value);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    rec.Port = ports.front();
    rec.Ports = std::move(ports);
    rec.PortList = value;
    return {};
}

// Fills the fields of one record in order; the first value that does not convert stops loading.
template <class Rec, std::size_t N>
util::Status load_record(Rec& rec, std::string_view prefix, const Field<Rec> (&fields)[N]) {
    for (const auto& f : fields) {
        const std::string var = join_name(prefix, f.tag);
        std::optional<std::string> value = lookup(var);
        if (!value) value = lookup(upper(f.tag));
        if (!value && f.def != nullptr) value = f.def;
        if (!value) continue;

        if (auto* m = std::get_if<std::string Rec::*>(&f.member)) {
            rec.*(*m) = *value;
        } else if (auto* m = std::get_if<std::int64_t Rec::*>(&f.member)) {
            if constexpr (std::is_same_v<Rec, DBConfig>) {
                if (*m == &DBConfig::Port && value->find(',') != std::string::npos) {
                    if (auto st = load_port_list(rec, var, f.name, *value); !st) return st;
                    continue;
                }
            }
            const util::ParsedInt n = util::parse_int(*value, 0, 64);
            if (!n.ok()) return util::fail(conversion_error(var, f.name, *value, "int64", n.error));
            rec.*(*m) = n.value;
        } else if (auto* m = std::get_if<bool Rec::*>(&f.member)) {
            const std::optional<bool> b = util::parse_bool(*value);
            if (!b) return util::fail(conversion_error(var, f.name, *value, "bool", util::NumError::syntax));
            rec.*(*m) = *b;
        }
    }
    return {};
}

// The Sentinels in front of the session store: read after the documented fields, without
// fallback names (a bare SENTINELS or MASTER_NAME means nothing to us). A list that does not parse
// stops the start like any other value, and so does half a setting: a master name or Sentinel
// password without Sentinels would otherwise leave the service on the plain address unnoticed.
util::Status load_sentinels(RedisConfig& rec, const std::string& redis_prefix) {
    const std::string list_var = join_name(redis_prefix, "sentinels");
    const std::string name_var = join_name(redis_prefix, "master_name");
    const std::string pass_var = join_name(redis_prefix, "sentinel_pass");
    const std::string list = lookup(list_var).value_or("");
    rec.MasterName = lookup(name_var).value_or("");
    rec.SentinelPassword = lookup(pass_var).value_or("");
    if (list.empty()) {
        rec.MasterName.clear();
        if (auto set = lookup(name_var); set && !set->empty())
            return util::fail(fmt::format("{} is set but {} is not", name_var, list_var));
        if (!rec.SentinelPassword.empty())
            return util::fail(fmt::format("{} is set but {} is not", pass_var, list_var));
        return {};
    }
    auto parsed = parseHostPorts(list);
    if (!parsed)
        return util::fail(
            fmt::format("assigning {} to Sentinels: converting '{}' to type host:port list. details: {}",
                        list_var, list, parsed.error().message()));
    if (rec.MasterName.empty())
        return util::fail(
            fmt::format("{} needs {}: the name the Sentinels know the master by", list_var, name_var));
    rec.Sentinels = std::move(*parsed);
    return {};
}

util::Status load(Config& cfg, const std::string& prefix) {
    if (auto st = load_record(cfg, prefix, kServiceFields); !st) return st;
    // Nested records have no tag: their field name is the key, and their variable name becomes
    // the prefix of their own fields (DUNMERE_DB_SERVICE_HOST).
    if (auto st = load_record(cfg.DB, join_name(prefix, "DB"), kDbFields); !st) return st;
    if (auto st = load_record(cfg.Redis, join_name(prefix, "Redis"), kRedisFields); !st) return st;
    return load_sentinels(cfg.Redis, join_name(prefix, "Redis"));
}

std::string_view masked(const std::string& password) { return password.empty() ? "" : "********"; }

}  // namespace

util::Result<std::vector<HostPort>> parseHostPorts(std::string_view text) {
    std::vector<HostPort> out;
    for (std::size_t start = 0;;) {
        const std::size_t comma = text.find(',', start);
        const std::string_view item =
            util::trim(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
        if (item.empty()) return util::fail("an empty element");

        std::string_view host, port;
        if (item.front() == '[') {
            const std::size_t close = item.find(']');
            if (close == item.npos || close + 1 >= item.size() || item[close + 1] != ':')
                return util::fail(fmt::format("\"{}\" is not [address]:port", item));
            host = item.substr(1, close - 1);
            port = item.substr(close + 2);
        } else {
            const std::size_t colon = item.rfind(':');
            if (colon == item.npos) return util::fail(fmt::format("\"{}\" has no port", item));
            host = item.substr(0, colon);
            port = item.substr(colon + 1);
            if (host.find(':') != host.npos)
                return util::fail(
                    fmt::format("\"{}\": an IPv6 address goes in brackets, [address]:port", item));
        }
        if (host.empty()) return util::fail(fmt::format("\"{}\" has no host", item));
        const util::ParsedInt n = util::parse_int(port, 10, 64);
        if (!n.ok()) return util::fail(util::num_error_text(port, n.error));
        if (n.value < 1 || n.value > 65535)
            return util::fail(fmt::format("port {} of \"{}\" is not between 1 and 65535", n.value, item));
        out.push_back(HostPort{std::string(host), n.value});
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

util::Result<Config> LoadConfig(const std::string& prefix) {
    Config cfg;
    if (auto st = load(cfg, prefix); !st)
        return util::fail(std::move(st.error()).wrap("loading configuration"));
    return cfg;
}

std::int64_t readDefWatchlistTTLDays() {
    const char* v = std::getenv("WATCHLIST_DEFAULT_TTL_DAYS");
    if (v == nullptr || *v == '\0') return -1;
    // Text that is no integer counts as 0; out-of-range values keep the nearest limit.
    const util::ParsedInt n = util::parse_int(v, 10, 64);
    const std::int64_t days = n.error == util::NumError::syntax ? 0 : n.value;
    return days == 0 ? -1 : days;
}

Globals readGlobals() {
    Globals g;
    g.defWatchlistTTLDays = readDefWatchlistTTLDays();
    g.loginHeader = readLoginHeader();
    g.dbMaxConns = readDbMaxConns();
    g.workerThreads = readWorkerThreads();
    g.maxConnections = readMaxConnections();
    g.headerMemory = readHeaderMemory();
    g.uploadMemory = readUploadMemory();
    g.answerMemory = readAnswerMemory();
    return g;
}

std::string readLoginHeader() {
    const char* v = std::getenv("DUNMERE_LOGIN_HEADER");
    return v != nullptr ? std::string(v) : std::string();
}

namespace {
// Bounds like these are ours, not part of the documented table: a value that is not a positive
// decimal integer (up to `most`) is ignored rather than stopping the service.
std::uint64_t positiveOr(const char* name, std::uint64_t def, std::uint64_t most) {
    const char* v = std::getenv(name);
    if (v == nullptr) return def;
    const util::ParsedInt n = util::parse_int(v, 10, 64);
    if (!n.ok() || n.value <= 0 || static_cast<std::uint64_t>(n.value) > most) return def;
    return static_cast<std::uint64_t>(n.value);
}
}  // namespace

std::size_t readDbMaxConns() {
    // Measured on two cores beside the database with two serving threads: 16 connections served
    // somewhat more requests of one watchlist per second than 8, the other routes about the same,
    // but once the connections have carried uploads and images (each keeps buffers sized by its
    // largest statement and result) 16 kept 20 to 21 MB resident against 16 to 17 MB for 8.
    return positiveOr("DUNMERE_DB_MAX_CONNS", 8, std::numeric_limits<std::int64_t>::max());
}

// Sized for the unit's LimitNOFILE=65536, with room for the pools, the process and the spool files
// of uploads, which the server counts against the same bound.
std::size_t readMaxConnections() { return positiveOr("DUNMERE_MAX_CONNECTIONS", 32000, 1u << 20); }

// Every connection keeps a small read buffer of its own; this bounds what header blocks beyond it
// hold together. 150 connections each sending a megabyte of header lines once took 167 MB.
std::uint64_t readHeaderMemory() { return positiveOr("DUNMERE_HEADER_MEMORY_MIB", 64, 1u << 20) << 20; }

// An upload holds its images in memory twice while they are sent (our parameter and the database
// client's copy of it), so the default lets one upload of the largest body (256 MiB) through,
// alone.
std::uint64_t readUploadMemory() { return positiveOr("DUNMERE_UPLOAD_MEMORY_MIB", 512, 1u << 20) << 20; }

// An answer being made holds a quarter of a megabyte while it streams, and an updates poll up to
// 16 MiB of grouped entries before it spools them: the default lets a thousand lists, or sixteen
// large polls, be made at once.
std::uint64_t readAnswerMemory() { return positiveOr("DUNMERE_ANSWER_MEMORY_MIB", 256, 1u << 20) << 20; }

std::size_t connectionsWithinFileLimit(std::size_t wanted, std::uint64_t file_limit, std::size_t db_conns) {
    // Listeners, the wake-up descriptors of every worker, Redis, the standard streams. An upload's
    // spool file is counted by the server against the bound itself, while it is open, so the bound
    // need not keep a second descriptor for every connection.
    const std::uint64_t kept = 256 + db_conns;
    const std::uint64_t room = file_limit > kept ? file_limit - kept : 0;
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(wanted, room)));
}

std::size_t readWorkerThreads() {
    const char* v = std::getenv("DUNMERE_WORKER_THREADS");
    if (v == nullptr) return 0;
    const util::ParsedInt n = util::parse_int(v, 10, 64);
    if (!n.ok() || n.value <= 0 || n.value > 256) return 0;
    return static_cast<std::size_t>(n.value);
}

// One serving thread per core, the database on the same machine or not. Measured on two cores
// beside the database: one thread left the cores 4 to 20 % idle under load (every request passes
// through its wake-ups, and while it waits to run the backends wait for it), two kept them busy and
// served about 10 % more requests of one watchlist per second at the same CPU per request.
// But never so many that a thread's pool has fewer than two connections: with one, a list or poll
// that holds it makes every quick request of that thread wait for the whole of it, since the pool's
// reserve for quick work needs a second connection to exist (measured on 15 cores with 8
// connections: another realm's p99 1.3 s beside four clients fetching a large list, 3 ms with two
// connections per thread).
std::size_t defaultWorkerThreads(std::size_t cores, std::size_t db_conns) {
    return std::max<std::size_t>(1, std::min(cores, db_conns / 2));
}

// The metrics listener is for operators and off unless asked for; once asked for, a value that
// does not convert stops the service like any other configuration error rather than silently
// leaving metrics off.
util::Result<std::optional<std::int64_t>> readMetricsPort() {
    const std::string var = "DUNMERE_METRICS_PORT";
    const std::optional<std::string> value = lookup(var);
    if (!value || value->empty()) return std::optional<std::int64_t>{};
    const util::ParsedInt n = util::parse_int(*value, 0, 64);
    if (!n.ok())
        return util::fail(
            conversion_error(var, "MetricsPort", *value, "int64", n.error).wrap("loading configuration"));
    return std::optional<std::int64_t>(n.value);
}

std::string Encode(const Config& cfg) {
    std::string out;
    util::json::Writer w(out, "\t");
    const auto text = [&w](std::string_view key, std::string_view v) {
        w.key(key);
        w.string(v);
    };
    const auto integer = [&w](std::string_view key, std::int64_t v) {
        w.key(key);
        w.int64(v);
    };
    const auto flag = [&w](std::string_view key, bool v) {
        w.key(key);
        w.boolean(v);
    };
    w.begin_object();
    flag("Debug", cfg.Debug);
    text("ServiceHost", cfg.ServiceHost);
    integer("ServicePort", cfg.ServicePort);
    w.key("DB");
    w.begin_object();
    text("Host", cfg.DB.Host);
    // A port list prints as the text given: no integer can show several ports.
    if (cfg.DB.Ports.empty()) {
        integer("Port", cfg.DB.Port);
    } else {
        text("Port", cfg.DB.PortList);
    }
    text("User", cfg.DB.User);
    text("Password", masked(cfg.DB.Password));
    text("Database", cfg.DB.Database);
    flag("Debug", cfg.DB.Debug);
    text("SslMode", cfg.DB.SslMode);
    w.end_object();
    w.key("Redis");
    w.begin_object();
    text("Host", cfg.Redis.Host);
    integer("Port", cfg.Redis.Port);
    text("Password", masked(cfg.Redis.Password));
    w.end_object();
    w.end_object();
    return out;
}

}  // namespace brimvale::config
