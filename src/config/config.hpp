#pragma once
// The configuration: the record read from the environment once at start, the process-wide
// settings beside it (Globals), and the dump that prints the record with the passwords masked.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "util/error.hpp"

namespace brimvale::config {

inline constexpr const char* envPrefix = "dunmere";

struct Config {
    bool Debug = false;
    std::string ServiceHost;
    std::int64_t ServicePort = 0;
    DBConfig DB;
    RedisConfig Redis;
};

// Fills a zeroed Config from the environment; on failure the error is wrapped with
// "loading configuration" (the record is returned in both cases by the caller's convention).
util::Result<Config> LoadConfig(const std::string& prefix);

// A comma-separated list of host:port (an IPv6 address in brackets, blanks around an element
// ignored, ports decimal 1 to 65535): the Sentinels of DUNMERE_REDIS_SENTINELS. The error says
// what is wrong with the list, without the configuration's wrapping.
util::Result<std::vector<HostPort>> parseHostPorts(std::string_view text);

// Process-wide values read once at start, before the configuration record is loaded (the metrics
// port after it), and only read afterwards.
struct Globals {
    std::int64_t defWatchlistTTLDays = -1;
    std::string loginHeader;
    std::size_t dbMaxConns = 8;
    std::size_t workerThreads = 0;            // 0: one per core
    std::optional<std::int64_t> metricsPort;  // the operators' metrics listener; off when empty
    std::size_t maxConnections = 32000;       // client connections open at once
    std::uint64_t headerMemory = 64u << 20;   // request header bytes held by all connections together
    std::uint64_t uploadMemory = 512u << 20;  // upload content held in memory by all uploads together
    std::uint64_t answerMemory = 256u << 20;  // memory held by all answers being made together
};
// Every value of Globals but the metrics port, by the rules of each reader below.
Globals readGlobals();

// The readers, one per process-wide value.
std::int64_t readDefWatchlistTTLDays();  // WATCHLIST_DEFAULT_TTL_DAYS rules
std::string readLoginHeader();           // DUNMERE_LOGIN_HEADER, unset means empty
std::size_t readDbMaxConns();            // DUNMERE_DB_MAX_CONNS, default 8
std::size_t readWorkerThreads();         // DUNMERE_WORKER_THREADS, 0 (unset or invalid): the default below
// Bounds on what all callers together may hold, each a positive decimal integer; a value that is
// not one (or is beyond reason) leaves the default.
std::size_t readMaxConnections();  // DUNMERE_MAX_CONNECTIONS, default 32000
std::uint64_t readHeaderMemory();  // DUNMERE_HEADER_MEMORY_MIB in bytes, default 64 MiB
std::uint64_t readUploadMemory();  // DUNMERE_UPLOAD_MEMORY_MIB in bytes, default 512 MiB
std::uint64_t readAnswerMemory();  // DUNMERE_ANSWER_MEMORY_MIB in bytes, default 256 MiB
// The connection bound that fits the process's open-file limit: the database and Redis pools,
// listeners and the process itself keep some descriptors for themselves; the rest are for client
// connections and the spool files of uploads, which the server counts against the bound.
std::size_t connectionsWithinFileLimit(std::size_t wanted, std::uint64_t file_limit, std::size_t db_conns);
// Serving threads when none are asked for: one per core (at least one when the count is unknown).
std::size_t defaultWorkerThreads(std::size_t cores, std::size_t db_conns);
// DUNMERE_METRICS_PORT: nullopt (metrics off) when unset or empty; otherwise an integer by the rules
// of DUNMERE_PORT, and a value that does not convert fails like a configuration value.
util::Result<std::optional<std::int64_t>> readMetricsPort();

// The configuration dump text: JSON, one member per line, tab-indented, passwords masked.
std::string Encode(const Config& cfg);

}  // namespace brimvale::config
