// The environment as the service reads it at start, from the integer and flag rules up to the
// connection settings handed to libpq.
// fuzz-sources: src/config/config.cpp src/util/strconv.cpp src/util/time.cpp
// fuzz-sources: src/util/json_writer.cpp src/util/json_parser.cpp src/util/json_decoder.cpp
// fuzz-sources: src/util/error.cpp src/config/settings.cpp src/db/config.cpp src/pg/conninfo.cpp
// fuzz-libs: -lfmt -lboost_json -lpq
// fuzz-flags: -I/usr/include/postgresql
//
// Input: lines NAME=VALUE; names the service reads are set in the process environment (all others
// are ignored), then the configuration is loaded the way start-up loads it. Checked:
// - every value, read as an integer under each base and bit size, agrees with an independent
//   reading (value and error kind), and an accepted integer written back in decimal and with a
//   base prefix reads back as the same number;
// - the database port, a single integer or a comma-separated list, holds every element in order;
// - a loaded configuration holds the integer and flag values of the variables that won (prefixed
//   name, else the fallback, else the default); a refused one names the variable in its message;
// - the configuration dump is one JSON value with every value in place and both passwords masked;
// - the connection string reads back, both through our splitter and through libpq's own parser,
//   with exactly the user, password, database, host, port and TLS mode of the configuration, and a
//   host list asks for a server that takes writes (or the session kind PGTARGETSESSIONATTRS names);
// - the process-wide values (retention default, login value, pool and thread counts) keep their
//   documented ranges.

#include <libpq-fe.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "../tests/support/config_variables.hpp"
#include "config/config.hpp"
#include "pg/conninfo.hpp"
#include "util/json.hpp"
#include "util/strconv.hpp"

namespace util = brimvale::util;
namespace config = brimvale::config;

namespace {

[[noreturn]] void broken(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "invariant broken: %s\n%.*s\n", what, static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

void check(bool ok, const char* what, std::string_view detail = {}) {
    if (!ok) broken(what, detail);
}

using brimvale::test::kConfigVariables;

// ---------------------------------------------------------------------------------------------
// Integers, read a second way: digit by digit in 128 bits, stopping at the first character that
// is no digit of the base (syntax) or the first digit that leaves the unsigned range of the bit
// size (range), with underscores checked last.

struct Reading {
    util::NumError error = util::NumError::none;
    std::int64_t value = 0;
};

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// "_" only between two digits, a base prefix counting as a digit.
bool underscores_between_digits(std::string_view s, int base, bool prefixed) {
    std::string marks;  // 'd' digit, '_' underscore
    if (prefixed) {
        marks = "d";
        s.remove_prefix(2);
    }
    for (char c : s) marks += c == '_' ? '_' : (digit_value(c) < base ? 'd' : '?');
    if (marks.empty() || marks.front() == '_' || marks.back() == '_') return false;
    return marks.find("__") == std::string::npos && marks.find("_?") == std::string::npos &&
           marks.find("?_") == std::string::npos;
}

Reading read_int(std::string_view text, int base, int bits) {
    if (text.empty()) return {util::NumError::syntax, 0};
    bool neg = false;
    if (text[0] == '+' || text[0] == '-') {
        neg = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return {util::NumError::syntax, 0};
    const std::string_view unsigned_text = text;
    bool prefixed = false;
    const bool any_base = base == 0;
    if (any_base) {
        base = 10;
        if (text[0] == '0') {
            const char p = text.size() >= 3 ? static_cast<char>(text[1] | 0x20) : '\0';
            prefixed = p == 'x' || p == 'o' || p == 'b';
            base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
            text.remove_prefix(prefixed ? 2 : 1);
        }
    }
    const unsigned __int128 umax = (static_cast<unsigned __int128>(1) << bits) - 1;
    const __int128 half = static_cast<__int128>(1) << (bits - 1);
    const Reading out_of_range{util::NumError::range, static_cast<std::int64_t>(neg ? -half : half - 1)};
    unsigned __int128 n = 0;
    bool underscores = false;
    for (char c : text) {
        if (c == '_' && any_base) {
            underscores = true;
            continue;
        }
        const int d = digit_value(c);
        if (d >= base) return {util::NumError::syntax, 0};
        n = n * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        if (n > umax) return out_of_range;
    }
    if (underscores && !underscores_between_digits(unsigned_text, base, prefixed))
        return {util::NumError::syntax, 0};
    const auto magnitude = static_cast<__int128>(n);
    if ((!neg && magnitude >= half) || (neg && magnitude > half)) return out_of_range;
    return {util::NumError::none, static_cast<std::int64_t>(neg ? -magnitude : magnitude)};
}

std::string with_prefix(std::int64_t v, int which) {
    static constexpr const char* kPrefix[] = {"0x", "0o", "0b", "0"};
    static constexpr int kBase[] = {16, 8, 2, 8};
    const int base = kBase[which];
    std::string digits;
    unsigned __int128 m = v < 0 ? -static_cast<__int128>(v) : static_cast<__int128>(v);
    do {
        digits.insert(digits.begin(), "0123456789abcdef"[static_cast<int>(m % base)]);
        m /= base;
    } while (m != 0);
    return std::string(v < 0 ? "-" : "+") + kPrefix[which] + digits;
}

void integers(std::string_view text) {
    static constexpr int kBits[] = {1, 8, 16, 32, 63, 64};
    for (int base : {0, 10}) {
        for (int bits : kBits) {
            const util::ParsedInt got = util::parse_int(text, base, bits);
            const Reading want = read_int(text, base, bits);
            const std::string where = std::string(text) + " base " + std::to_string(base) + " bits " +
                                      std::to_string(bits) + " got " + std::to_string(got.value) + " want " +
                                      std::to_string(want.value);
            check(got.error == want.error, "integer error kind", where);
            if (got.error == util::NumError::syntax) continue;
            check(got.value == want.value, "integer value", where);
            if (!got.ok()) continue;
            const std::string decimal = std::to_string(got.value);
            check(util::parse_int(decimal, 10, bits).value == got.value, "decimal text reads back", where);
            const std::string prefixed = with_prefix(got.value, bits % 4);
            const util::ParsedInt again = util::parse_int(prefixed, 0, bits);
            check(again.ok() && again.value == got.value, "prefixed text reads back", where + " " + prefixed);
        }
    }
    if (auto b = util::parse_bool(text)) check(text.size() <= 5, "flags are short words");
}

// ---------------------------------------------------------------------------------------------
// The environment

using Env = std::map<std::string, std::string>;

std::optional<std::string> winner(const Env& env, const std::string& name, const std::string& fallback,
                                  const char* def) {
    if (auto it = env.find(name); it != env.end()) return it->second;
    if (auto it = env.find(fallback); it != env.end()) return it->second;
    if (def != nullptr) return std::string(def);
    return std::nullopt;
}

void expect_int(const Env& env, const char* name, const char* fallback, const char* def, std::int64_t got) {
    const util::ParsedInt want = util::parse_int(*winner(env, name, fallback, def), 0, 64);
    check(want.ok() && want.value == got, "integer member holds its variable's value", name);
}

// The database port: one integer, or a comma-separated list of them with Port the first.
void expect_db_ports(const Env& env, const config::Config& cfg) {
    const std::string text = *winner(env, "DUNMERE_DB_SERVICE_PORT", "SERVICE_PORT", "5433");
    if (text.find(',') == std::string::npos) {
        expect_int(env, "DUNMERE_DB_SERVICE_PORT", "SERVICE_PORT", "5433", cfg.DB.Port);
        check(cfg.DB.Ports.empty() && cfg.DB.PortList.empty(), "a single port is no list", text);
        return;
    }
    check(cfg.DB.PortList == text, "port list kept as given", text);
    std::size_t start = 0, i = 0;
    for (;; ++i) {
        const std::size_t comma = text.find(',', start);
        const util::ParsedInt want = util::parse_int(text.substr(start, comma - start), 0, 64);
        check(want.ok() && i < cfg.DB.Ports.size() && cfg.DB.Ports[i] == want.value, "port list element",
              text);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    check(cfg.DB.Ports.size() == i + 1 && cfg.DB.Port == cfg.DB.Ports.front(), "port list length", text);
}

void expect_flag(const Env& env, const char* name, const char* fallback, const char* def, bool got) {
    const std::optional<bool> want = util::parse_bool(*winner(env, name, fallback, def));
    check(want && *want == got, "flag member holds its variable's value", name);
}

bool ascii(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

const util::json::Value* member(const util::json::Value& v, std::string_view key) {
    for (const auto& [k, m] : v.members) {
        if (k == key) return &m;
    }
    broken("dump member missing", key);
}

void expect_text(const util::json::Value& obj, std::string_view key, const std::string& want) {
    const util::json::Value* v = member(obj, key);
    check(v->kind == util::json::Value::Kind::string, "dump text member", key);
    if (ascii(want)) check(v->text == want, "dump text value", key);
}

void expect_masked(const util::json::Value& obj, const std::string& password) {
    const util::json::Value* v = member(obj, "Password");
    check(v->text == (password.empty() ? "" : "********"), "dump masks the password", v->text);
}

void dump(const config::Config& cfg) {
    const std::string text = config::Encode(cfg);
    auto doc = util::json::parse_exact(text);
    if (!doc) broken("dump is one JSON value", text);
    expect_text(*doc, "ServiceHost", cfg.ServiceHost);
    check(member(*doc, "ServicePort")->text == std::to_string(cfg.ServicePort), "dump port", text);
    const util::json::Value& db = *member(*doc, "DB");
    expect_text(db, "Host", cfg.DB.Host);
    if (cfg.DB.Ports.empty()) {
        check(member(db, "Port")->text == std::to_string(cfg.DB.Port), "dump database port", text);
    } else {
        expect_text(db, "Port", cfg.DB.PortList);
    }
    expect_text(db, "User", cfg.DB.User);
    expect_text(db, "Database", cfg.DB.Database);
    expect_text(db, "SslMode", cfg.DB.SslMode);
    expect_masked(db, cfg.DB.Password);
    const util::json::Value& redis = *member(*doc, "Redis");
    expect_text(redis, "Host", cfg.Redis.Host);
    expect_masked(redis, cfg.Redis.Password);
}

// The connection string of the configuration, read back by libpq itself and by our splitter.
void connection_string(const config::Config& cfg, const Env& env) {
    const std::string uri = cfg.DB.DBURI();
    const std::string_view ours = " binary_parameters=yes";
    check(uri.ends_with(ours), "connection string ends with our own keyword", uri);
    const std::string for_libpq = uri.substr(0, uri.size() - ours.size());

    std::string port;
    for (std::int64_t p : cfg.DB.Ports) port += (port.empty() ? "" : ",") + std::to_string(p);
    if (cfg.DB.Ports.empty()) port = std::to_string(cfg.DB.Port);
    const std::map<std::string, std::string> want = {
        {"user", cfg.DB.User},
        {"password", cfg.DB.Password},
        {"dbname", cfg.DB.Database},
        {"host", cfg.DB.Host},
        {"port", port},
        {"sslmode", cfg.DB.SslMode},
    };
    char* error = nullptr;
    PQconninfoOption* opts = PQconninfoParse(for_libpq.c_str(), &error);
    if (opts == nullptr) broken("libpq reads the connection string", error ? error : "");
    for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
        auto it = want.find(o->keyword);
        if (it == want.end()) continue;
        check(o->val != nullptr && it->second == o->val, "libpq reads each value back", o->keyword);
    }
    PQconninfoFree(opts);

    auto split = brimvale::pg::split_conninfo(uri);
    if (!split) broken("our splitter reads the connection string", uri);
    std::map<std::string, std::string> seen(split->begin(), split->end());
    for (const auto& [k, v] : want) check(seen[k] == v, "our splitter reads each value back", k);

    auto lookup = [&env](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    };
    auto settings = brimvale::pg::parse_conninfo(uri, lookup);
    if (brimvale::pg::check_sslmode(cfg.DB.SslMode) && settings) {
        check(settings->find("password") && *settings->find("password") == cfg.DB.Password,
              "settings keep the password");
        check(settings->find("binary_parameters") == nullptr, "our keyword never reaches libpq");
        // Several servers: a connection asks for one that takes writes unless told otherwise.
        const std::string* attrs = settings->find("target_session_attrs");
        if (cfg.DB.Host.find(',') == std::string::npos) {
            check(attrs == nullptr, "one server keeps libpq's default session kind", cfg.DB.Host);
        } else {
            const char* asked = lookup("PGTARGETSESSIONATTRS");
            check(attrs != nullptr && *attrs == (asked != nullptr ? asked : "read-write"),
                  "several servers name the session kind", cfg.DB.Host);
        }
    }
    if (!brimvale::pg::check_sslmode(cfg.DB.SslMode)) check(!settings, "an unknown TLS mode is refused");
}

void process_values(const Env& env) {
    const std::int64_t ttl = config::readDefWatchlistTTLDays();
    std::int64_t want = -1;
    if (auto it = env.find("WATCHLIST_DEFAULT_TTL_DAYS"); it != env.end() && !it->second.empty()) {
        const util::ParsedInt n = util::parse_int(it->second, 10, 64);
        if (n.error != util::NumError::syntax && n.value != 0) want = n.value;
    }
    check(ttl == want, "retention days");
    auto login = env.find("DUNMERE_LOGIN_HEADER");
    check(config::readLoginHeader() == (login == env.end() ? "" : login->second), "login value as given");
    check(config::readDbMaxConns() >= 1, "at least one database connection");
    check(config::readWorkerThreads() <= 256, "a bounded number of worker threads");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.find('\0') != std::string_view::npos) return 0;  // no environment can hold one

    for (const char* name : kConfigVariables) ::unsetenv(name);
    Env env;
    std::size_t at = 0;
    while (at < input.size()) {
        std::size_t nl = input.find('\n', at);
        if (nl == std::string_view::npos) nl = input.size();
        const std::string_view line = input.substr(at, nl - at);
        at = nl + 1;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view value = line.substr(eq + 1);
        integers(value);
        const std::string name(line.substr(0, eq));
        for (const char* known : kConfigVariables) {
            if (name == known) {
                env[name] = std::string(value);
                ::setenv(known, env[name].c_str(), 1);
            }
        }
    }

    process_values(env);
    auto cfg = config::LoadConfig("dunmere");
    if (!cfg) {
        const std::string msg = cfg.error().message();
        check(msg.starts_with("loading configuration: assigning DUNMERE_"), "a refusal names the variable",
              msg);
        return 0;
    }
    expect_flag(env, "DUNMERE_DEBUG", "DEBUG", "true", cfg->Debug);
    expect_int(env, "DUNMERE_PORT", "PORT", "8081", cfg->ServicePort);
    expect_db_ports(env, *cfg);
    expect_flag(env, "DUNMERE_DB_DEBUG", "DEBUG", "false", cfg->DB.Debug);
    expect_int(env, "DUNMERE_REDIS_SERVICE_PORT", "SERVICE_PORT", "6379", cfg->Redis.Port);
    check(cfg->DB.Password == winner(env, "DUNMERE_DB_SERVICE_PASS", "SERVICE_PASS", "").value(), "password");
    dump(*cfg);
    connection_string(*cfg, env);
    return 0;
}
