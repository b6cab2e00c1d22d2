// Every environment variable the configuration reads (and one it must ignore), for the tests and
// the fuzz target that set and clear them.
#pragma once

namespace brimvale::test {

inline constexpr const char* kConfigVariables[] = {
    "DUNMERE_DEBUG",
    "DEBUG",
    "DUNMERE_HOST",
    "HOST",
    "DUNMERE_PORT",
    "PORT",
    "DUNMERE_DB_SERVICE_HOST",
    "DUNMERE_DB_SERVICE_PORT",
    "DUNMERE_DB_SERVICE_USER",
    "DUNMERE_DB_SERVICE_PASS",
    "DUNMERE_DB_SERVICE_DATABASE",
    "DUNMERE_DB_DEBUG",
    "DUNMERE_DB_PGSSLMODE",
    "DUNMERE_REDIS_SERVICE_HOST",
    "DUNMERE_REDIS_SERVICE_PORT",
    "DUNMERE_REDIS_SERVICE_PASS",
    "DUNMERE_REDIS_SENTINELS",
    "DUNMERE_REDIS_MASTER_NAME",
    "DUNMERE_REDIS_SENTINEL_PASS",
    "SENTINELS",
    "MASTER_NAME",
    "SERVICE_HOST",
    "SERVICE_PORT",
    "SERVICE_USER",
    "SERVICE_PASS",
    "SERVICE_DATABASE",
    "PGSSLMODE",
    "WATCHLIST_DEFAULT_TTL_DAYS",
    "DUNMERE_LOGIN_HEADER",
    "DUNMERE_DB_MAX_CONNS",
    "DUNMERE_METRICS_PORT",
    "DUNMERE_MAX_CONNECTIONS",
    "DUNMERE_HEADER_MEMORY_MIB",
    "DUNMERE_UPLOAD_MEMORY_MIB",
    "DUNMERE_ANSWER_MEMORY_MIB",
    "OTHER_PORT",
    "DUNMERE_WORKER_THREADS",
    "PGOPTIONS",
    "PGCONNECT_TIMEOUT",
    "PGHOST",
    "PGTARGETSESSIONATTRS",
};

}  // namespace brimvale::test
