#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "support/config_variables.hpp"

namespace brimvale::config {
namespace {

// Clears every variable the configuration reads before a test and puts the original environment
// back afterwards, so tests neither see the developer's settings nor leak their own.
using test::kConfigVariables;

// Only names in kConfigVariables are saved and restored. A variable that a test sets must
// therefore be listed there, as OTHER_PORT is, or it leaks into the tests that follow in the same
// process.
class CleanEnv : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kConfigVariables) {
            const char* v = std::getenv(name);
            // The value is copied before unsetenv, because the pointer from getenv need not stay
            // valid once the environment changes. An absent variable is kept as nullopt, apart
            // from one that is set but empty.
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
            unsetenv(name);
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                // A variable that was absent before the test is removed rather than set to "",
                // because the loader treats an empty value as set.
                unsetenv(name.c_str());
            }
        }
    }
    static void set(const char* name, const char* value) { setenv(name, value, 1); }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class LoadConfigTest : public CleanEnv {
protected:
    // A failed load is reported but does not end the test: the caller gets a default-constructed
    // Config, so its own comparisons may fail as well.
    Config load_ok() {
        auto cfg = LoadConfig(envPrefix);
        EXPECT_TRUE(cfg.has_value()) << (cfg ? "" : cfg.error().message());
        return cfg.value_or(Config{});
    }
    // When loading succeeds against expectation, the placeholder text is returned, so the caller's
    // comparison shows plainly that there was no error.
    std::string load_error() {
        auto cfg = LoadConfig(envPrefix);
        EXPECT_FALSE(cfg.has_value());
        return cfg ? std::string("<loaded>") : cfg.error().message();
    }
};

// Every field of the record: its prefixed variable, its default, and a value to set it to (all
// as the field reads back as text).
struct Field {
    const char* variable;
    const char* byDefault;
    // Differs from byDefault in each row; otherwise the second pass would succeed even if the
    // variable were not read.
    const char* set;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    std::string (*read)(const Config&);
};
std::string text(bool v) { return v ? "true" : "false"; }
const Field kFields[] = {
    {"DUNMERE_DEBUG", "true", "false", [](const Config& c) { return text(c.Debug); }},
    {"DUNMERE_HOST", "0.0.0.0", "127.0.0.1", [](const Config& c) { return c.ServiceHost; }},
    {"DUNMERE_PORT", "8081", "9000", [](const Config& c) { return std::to_string(c.ServicePort); }},
    {"DUNMERE_DB_SERVICE_HOST", "localhost", "pg.internal", [](const Config& c) { return c.DB.Host; }},
    {"DUNMERE_DB_SERVICE_PORT", "5433", "5432", [](const Config& c) { return std::to_string(c.DB.Port); }},
    {"DUNMERE_DB_SERVICE_USER", "qorn", "wl", [](const Config& c) { return c.DB.User; }},
    {"DUNMERE_DB_SERVICE_PASS", "", "pgsecret", [](const Config& c) { return c.DB.Password; }},
    {"DUNMERE_DB_SERVICE_DATABASE", "qorn", "watch", [](const Config& c) { return c.DB.Database; }},
    {"DUNMERE_DB_DEBUG", "false", "true", [](const Config& c) { return text(c.DB.Debug); }},
    {"DUNMERE_DB_PGSSLMODE", "disable", "require", [](const Config& c) { return c.DB.SslMode; }},
    {"DUNMERE_REDIS_SERVICE_HOST", "localhost", "redis.internal",
     [](const Config& c) { return c.Redis.Host; }},
    {"DUNMERE_REDIS_SERVICE_PORT", "6379", "6380",
     [](const Config& c) { return std::to_string(c.Redis.Port); }},
    {"DUNMERE_REDIS_SERVICE_PASS", "", "redissecret", [](const Config& c) { return c.Redis.Password; }},
};

TEST_F(LoadConfigTest, EveryFieldHasItsDefaultAndReadsItsPrefixedVariable) {
    const Config defaults = load_ok();
    for (const Field& f : kFields) EXPECT_EQ(f.read(defaults), f.byDefault) << f.variable;
    // All variables are set before one single load, so a field that reads another field's variable
    // shows up as a wrong value.
    for (const Field& f : kFields) set(f.variable, f.set);
    const Config cfg = load_ok();
    for (const Field& f : kFields) EXPECT_EQ(f.read(cfg), f.set) << f.variable;
}

TEST_F(LoadConfigTest, FallbacksAreSharedByDatabaseAndRedis) {
    set("SERVICE_HOST", "shared.host");
    set("SERVICE_PASS", "shared-pass");
    set("DEBUG", "false");
    // With both flags false, only cfg.Debug proves that DEBUG was read, since its default is true;
    // the database flag is false by default.
    Config cfg = load_ok();
    EXPECT_EQ(cfg.DB.Host, "shared.host");
    EXPECT_EQ(cfg.Redis.Host, "shared.host");
    EXPECT_EQ(cfg.DB.Password, "shared-pass");
    EXPECT_EQ(cfg.Redis.Password, "shared-pass");
    EXPECT_FALSE(cfg.Debug);
    EXPECT_FALSE(cfg.DB.Debug);
    EXPECT_EQ(cfg.ServiceHost, "0.0.0.0") << "HOST, not SERVICE_HOST, is the service host's fallback";

    set("DEBUG", "true");  // the database flag defaults to false, so this shows it is shared too
    cfg = load_ok();
    EXPECT_TRUE(cfg.Debug);
    EXPECT_TRUE(cfg.DB.Debug);
}

TEST_F(LoadConfigTest, FallbacksOfTheServiceFields) {
    set("HOST", "10.0.0.1");
    set("PORT", "7000");
    set("SERVICE_USER", "u");
    set("SERVICE_DATABASE", "d");
    set("PGSSLMODE", "verify-full");
    const Config cfg = load_ok();
    EXPECT_EQ(cfg.ServiceHost, "10.0.0.1");
    EXPECT_EQ(cfg.ServicePort, 7000);
    EXPECT_EQ(cfg.DB.User, "u");
    EXPECT_EQ(cfg.DB.Database, "d");
    EXPECT_EQ(cfg.DB.SslMode, "verify-full");
    // PORT was set to 7000 above, so the unchanged defaults here show that it feeds the service
    // port only and not the database or Redis port.
    EXPECT_EQ(cfg.DB.Port, 5433);
    EXPECT_EQ(cfg.Redis.Port, 6379);
}

TEST_F(LoadConfigTest, PrefixedVariableHidesTheFallbackForItsFieldOnly) {
    set("SERVICE_PORT", "7777");
    set("DUNMERE_DB_SERVICE_PORT", "5555");
    // SERVICE_PORT is hidden for the database by its own variable but still reaches Redis, which
    // has none yet.
    Config cfg = load_ok();
    EXPECT_EQ(cfg.DB.Port, 5555);
    EXPECT_EQ(cfg.Redis.Port, 7777);

    set("DUNMERE_REDIS_SERVICE_PORT", "6666");
    cfg = load_ok();
    EXPECT_EQ(cfg.DB.Port, 5555);
    EXPECT_EQ(cfg.Redis.Port, 6666);

    set("HOST", "fallback.host");
    set("DUNMERE_HOST", "prefixed.host");
    EXPECT_EQ(load_ok().ServiceHost, "prefixed.host");
}

// The lookup goes by presence, not by content: an empty prefixed variable stops the search, and
// neither the fallback nor the default is used. This holds for text fields; an empty integer or
// flag is then refused by the conversion.
TEST_F(LoadConfigTest, SetButEmptyCountsAsSet) {
    set("DUNMERE_HOST", "");
    set("HOST", "ignored.host");
    set("DUNMERE_DB_SERVICE_PASS", "");
    set("SERVICE_PASS", "ignored-pass");
    const Config cfg = load_ok();
    EXPECT_EQ(cfg.ServiceHost, "");
    EXPECT_EQ(cfg.DB.Password, "");
    EXPECT_EQ(cfg.Redis.Password, "ignored-pass");  // Redis has no prefixed variable set

    // An empty fallback is set too: it beats the default.
    unsetenv("DUNMERE_HOST");
    set("HOST", "");
    EXPECT_EQ(load_ok().ServiceHost, "");
}

TEST_F(LoadConfigTest, IntegerValues) {
    struct Case {
        const char* text;
        std::int64_t port;
    };
    // The prefix selects the base: 0x1F91 is 31*256 + 145 = 8081, and a leading 0 or 0o means
    // octal, 4096 + 3584 + 384 + 16 + 1 = 8081. Underscores may separate digits. Loading checks no
    // port range, so -1, 0 and the largest int64 pass.
    const Case cases[] = {
        {"0x1F91", 8081},
        {"0X1f91", 8081},
        {"017621", 8081},
        {"0o17621", 8081},
        {"0b1111110010001", 8081},
        {"8_081", 8081},
        {"+8081", 8081},
        {"-1", -1},
        {"0", 0},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& c : cases) {
        set("DUNMERE_PORT", c.text);
        EXPECT_EQ(load_ok().ServicePort, c.port) << c.text;
    }
}

TEST_F(LoadConfigTest, IntegerFailures) {
    struct Case {
        const char* text;
        const char* reason;
    };
    // "08081" fails because its leading 0 makes it octal, where 8 is not a digit. Blanks are not
    // trimmed, and an underscore may neither be doubled nor lead the number. The last value is one
    // above the largest int64, which gives the other reason.
    const Case cases[] = {
        {"08081", "invalid syntax"}, {"", "invalid syntax"},
        {"abc", "invalid syntax"},   {" 8081", "invalid syntax"},
        {"8081 ", "invalid syntax"}, {"80.5", "invalid syntax"},
        {"0x", "invalid syntax"},    {"8__081", "invalid syntax"},
        {"_8081", "invalid syntax"}, {"9223372036854775808", "value out of range"},
    };
    for (const auto& c : cases) {
        set("DUNMERE_PORT", c.text);
        // The refused text appears twice, in single quotes as the value and in double quotes as
        // the text being parsed, so both places must carry it unchanged.
        EXPECT_EQ(load_error(), std::string("loading configuration: assigning DUNMERE_PORT to ServicePort: "
                                            "converting '") +
                                    c.text + "' to type int64. details: parsing \"" + c.text +
                                    "\": " + c.reason)
            << "'" << c.text << "'";
    }
}

TEST_F(LoadConfigTest, FlagValues) {
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
        set("DUNMERE_DB_DEBUG", t);
        EXPECT_TRUE(load_ok().DB.Debug) << t;
    }
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
        set("DUNMERE_DB_DEBUG", f);
        EXPECT_FALSE(load_ok().DB.Debug) << f;
    }
    unsetenv("DUNMERE_DB_DEBUG");
    // Only the spellings in the two loops above are accepted. Mixed case such as "tRUE" and a
    // leading blank are refused, and an empty value is an error rather than false.
    for (const char* bad : {"yes", "no", "", "on", "tRUE", " true"}) {
        set("DUNMERE_DEBUG", bad);
        EXPECT_EQ(load_error(),
                  std::string("loading configuration: assigning DUNMERE_DEBUG to Debug: converting '") + bad +
                      "' to type bool. details: parsing \"" + bad + "\": invalid syntax")
            << "'" << bad << "'";
    }
}

TEST_F(LoadConfigTest, FailureNamesThePrefixedVariableAlsoForAFallbackValue) {
    set("PORT", "abc");
    // The bad value came from PORT, yet the message names DUNMERE_PORT: it is built from the
    // field's prefixed name, whichever variable supplied the text.
    EXPECT_EQ(load_error(),
              "loading configuration: assigning DUNMERE_PORT to ServicePort: converting 'abc' to type int64. "
              "details: parsing \"abc\": invalid syntax");

    // The service port is converted before the database fields, so leaving PORT in place would
    // hide the failure expected next.
    unsetenv("PORT");
    set("SERVICE_PORT", "x1");  // read first by the database record
    EXPECT_EQ(
        load_error(),
        "loading configuration: assigning DUNMERE_DB_SERVICE_PORT to Port: converting 'x1' to type int64. "
        "details: parsing \"x1\": invalid syntax");

    set("DUNMERE_DB_SERVICE_PORT", "5432");  // now the shared fallback fails for Redis only
    // The database now has a valid port of its own, so loading gets past it and reaches the Redis
    // port, which still takes "x1" from the fallback.
    EXPECT_EQ(load_error(),
              "loading configuration: assigning DUNMERE_REDIS_SERVICE_PORT to Port: converting 'x1' to type "
              "int64. details: parsing \"x1\": invalid syntax");
}

TEST_F(LoadConfigTest, TheDatabasePortMayListOnePortPerServer) {
    set("DUNMERE_DB_SERVICE_HOST", "pg-a,pg-b");
    set("DUNMERE_DB_SERVICE_PORT", "5432,0x1539");
    Config cfg = load_ok();
    EXPECT_EQ(cfg.DB.Host, "pg-a,pg-b");
    // Port keeps the first element, Ports holds every converted one (0x1539 is 5433) and PortList
    // keeps the text as written.
    EXPECT_EQ(cfg.DB.Port, 5432);
    EXPECT_EQ(cfg.DB.Ports, (std::vector<std::int64_t>{5432, 5433}));
    EXPECT_EQ(cfg.DB.PortList, "5432,0x1539");
    const std::string dump = Encode(cfg);
    // A list is dumped as a JSON string with its original spelling, hexadecimal included, where a
    // single port is dumped as a bare number.
    EXPECT_NE(dump.find("\t\t\"Host\": \"pg-a,pg-b\",\n\t\t\"Port\": \"5432,0x1539\",\n"), std::string::npos)
        << dump;

    // A single port stays an integer in the record and the dump.
    set("DUNMERE_DB_SERVICE_PORT", "5432");
    cfg = load_ok();
    // Ports and PortList stay empty for a single port, so code that reads them has to fall back to
    // Port.
    EXPECT_TRUE(cfg.DB.Ports.empty());
    EXPECT_TRUE(cfg.DB.PortList.empty());
    EXPECT_NE(Encode(cfg).find("\t\t\"Port\": 5432,\n"), std::string::npos) << Encode(cfg);

    // The shared fallback: a list suits the database, but the Redis port stays one integer.
    unsetenv("DUNMERE_DB_SERVICE_PORT");
    set("SERVICE_PORT", "5432,5433");
    // The database takes the list without complaint, so the failure comes from Redis, which parses
    // the whole text as one integer.
    EXPECT_EQ(
        load_error(),
        "loading configuration: assigning DUNMERE_REDIS_SERVICE_PORT to Port: converting '5432,5433' to "
        "type int64. details: parsing \"5432,5433\": invalid syntax");
    unsetenv("SERVICE_PORT");

    // Every element converts, or loading stops naming the whole value and the refused element.
    struct Case {
        const char* value;
        const char* element;
        const char* reason;
    };
    // An empty element before or after a comma is refused, and so is a blank after one, because
    // elements are not trimmed.
    const Case bad[] = {
        {"5432,x1", "x1", "invalid syntax"},
        {"5432,", "", "invalid syntax"},
        {",5432", "", "invalid syntax"},
        {"5432, 5433", " 5433", "invalid syntax"},
        {"5432,99999999999999999999", "99999999999999999999", "value out of range"},
    };
    for (const auto& c : bad) {
        set("DUNMERE_DB_SERVICE_PORT", c.value);
        // The single quotes hold the whole list and the double quotes only the refused element.
        // For "5432,x1" the message reads converting '5432,x1' and then parsing "x1".
        EXPECT_EQ(load_error(),
                  std::string("loading configuration: assigning DUNMERE_DB_SERVICE_PORT to Port: "
                              "converting '") +
                      c.value + "' to type int64. details: parsing \"" + c.element + "\": " + c.reason)
            << c.value;
    }
}

TEST_F(LoadConfigTest, SentinelsNameTheMasterAndLeaveTheDumpAsItWas) {
    set("DUNMERE_REDIS_SERVICE_PASS", "redis-secret");
    const std::string plain_dump = Encode(load_ok());

    set("DUNMERE_REDIS_SENTINELS", "10.0.0.1:26379, sentinel-b:26380 ,[::1]:26381");
    set("DUNMERE_REDIS_MASTER_NAME", "sessions");
    set("DUNMERE_REDIS_SENTINEL_PASS", "sentinel-canary-31b7");
    const Config cfg = load_ok();
    EXPECT_EQ(cfg.Redis.Sentinels,
              (std::vector<HostPort>{{"10.0.0.1", 26379}, {"sentinel-b", 26380}, {"::1", 26381}}));
    EXPECT_EQ(cfg.Redis.MasterName, "sessions");
    EXPECT_EQ(cfg.Redis.SentinelPassword, "sentinel-canary-31b7");
    // The plain address stays as loaded (unused), and the dump keeps its documented members.
    EXPECT_EQ(cfg.Redis.Host, "localhost");
    EXPECT_EQ(Encode(cfg), plain_dump);
    EXPECT_EQ(Encode(cfg).find("sentinel-canary-31b7"), std::string::npos);

    // Empty means off, as unset; no fallback names are read.
    set("DUNMERE_REDIS_SENTINELS", "");
    set("DUNMERE_REDIS_MASTER_NAME", "");
    set("DUNMERE_REDIS_SENTINEL_PASS", "");
    set("SENTINELS", "10.0.0.1:26379");
    set("MASTER_NAME", "sessions");
    const Config off = load_ok();
    EXPECT_TRUE(off.Redis.Sentinels.empty());
    EXPECT_TRUE(off.Redis.MasterName.empty());
}

TEST_F(LoadConfigTest, SentinelSettingsThatCannotWorkStopLoading) {
    struct Case {
        const char* sentinels;  // nullptr: unset
        const char* master;
        const char* password;
        std::string error;
    };
    const Case cases[] = {
        {"10.0.0.1:26379", nullptr, nullptr,
         "DUNMERE_REDIS_SENTINELS needs DUNMERE_REDIS_MASTER_NAME: the name the Sentinels know the master "
         "by"},
        {"10.0.0.1:26379", "", nullptr,
         "DUNMERE_REDIS_SENTINELS needs DUNMERE_REDIS_MASTER_NAME: the name the Sentinels know the master "
         "by"},
        {nullptr, "sessions", nullptr, "DUNMERE_REDIS_MASTER_NAME is set but DUNMERE_REDIS_SENTINELS is not"},
        {"", "sessions", nullptr, "DUNMERE_REDIS_MASTER_NAME is set but DUNMERE_REDIS_SENTINELS is not"},
        {nullptr, nullptr, "sentinel-canary-31b7",
         "DUNMERE_REDIS_SENTINEL_PASS is set but DUNMERE_REDIS_SENTINELS is not"},
        {"10.0.0.1", "sessions", nullptr,
         "assigning DUNMERE_REDIS_SENTINELS to Sentinels: converting '10.0.0.1' to type host:port list. "
         "details: \"10.0.0.1\" has no port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const std::pair<const char*, const char*> vars[] = {{"DUNMERE_REDIS_SENTINELS", c.sentinels},
                                                            {"DUNMERE_REDIS_MASTER_NAME", c.master},
                                                            {"DUNMERE_REDIS_SENTINEL_PASS", c.password}};
        for (const auto& [name, value] : vars) {
            if (value != nullptr)
                set(name, value);
            else
                unsetenv(name);
        }
        const std::string err = load_error();
        EXPECT_EQ(err, "loading configuration: " + c.error);
        EXPECT_EQ(err.find("sentinel-canary-31b7"), std::string::npos);
    }
}

TEST(ParseHostPorts, ListsOfSentinels) {
    struct Case {
        const char* text;
        std::vector<HostPort> parsed;  // empty: refused with `error`
        const char* error;
    };
    const Case cases[] = {
        {"127.0.0.1:26379", {{"127.0.0.1", 26379}}, ""},
        {"a:1,b:2,c:65535", {{"a", 1}, {"b", 2}, {"c", 65535}}, ""},
        {" a:1 ,\tb:2", {{"a", 1}, {"b", 2}}, ""},
        {"[::1]:26379,[fe80::1%eth0]:1", {{"::1", 26379}, {"fe80::1%eth0", 1}}, ""},
        {"", {}, "an empty element"},
        {"a:1,,b:2", {}, "an empty element"},
        {"a:1,", {}, "an empty element"},
        {"sentinel-a", {}, "\"sentinel-a\" has no port"},
        {":26379", {}, "\":26379\" has no host"},
        {"[]:26379", {}, "\"[]:26379\" has no host"},
        {"::1:26379", {}, "\"::1:26379\": an IPv6 address goes in brackets, [address]:port"},
        {"[::1]26379", {}, "\"[::1]26379\" is not [address]:port"},
        {"[::1", {}, "\"[::1\" is not [address]:port"},
        {"a:0x6f", {}, "parsing \"0x6f\": invalid syntax"},
        {"a:", {}, "parsing \"\": invalid syntax"},
        {"a:0", {}, "port 0 of \"a:0\" is not between 1 and 65535"},
        {"a:65536", {}, "port 65536 of \"a:65536\" is not between 1 and 65535"},
        {"a:-1", {}, "port -1 of \"a:-1\" is not between 1 and 65535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = parseHostPorts(c.text);
        if (c.parsed.empty()) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().message(), c.error);
        } else {
            ASSERT_TRUE(got.has_value()) << got.error().message();
            EXPECT_EQ(*got, c.parsed);
        }
    }
}

TEST_F(LoadConfigTest, LoadingStopsAtTheFirstFailureInFieldOrder) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        const char* named;
    };
    // Where several values are bad, the variables are listed with the later field first, so the
    // expected name shows that field order decides and not the order of setting. The service port
    // comes before the database flag, and that before the Redis port.
    const Case cases[] = {
        {{{"DUNMERE_REDIS_SERVICE_PORT", "r"}, {"DUNMERE_DB_DEBUG", "d"}, {"DUNMERE_PORT", "p"}},
         "assigning DUNMERE_PORT to ServicePort"},
        {{{"DUNMERE_REDIS_SERVICE_PORT", "r"}, {"DUNMERE_DB_DEBUG", "d"}},
         "assigning DUNMERE_DB_DEBUG to Debug"},
        {{{"DUNMERE_REDIS_SERVICE_PORT", "r"}, {"DUNMERE_DEBUG", "maybe"}},
         "assigning DUNMERE_DEBUG to Debug"},
        {{{"DUNMERE_REDIS_SERVICE_PORT", "r"}}, "assigning DUNMERE_REDIS_SERVICE_PORT to Port"},
    };
    for (const auto& c : cases) {
        // Cases share one environment, so a bad value left by an earlier case would fail first and
        // be the one named.
        for (const char* name :
             {"DUNMERE_REDIS_SERVICE_PORT", "DUNMERE_DB_DEBUG", "DUNMERE_PORT", "DUNMERE_DEBUG"}) {
            unsetenv(name);
        }
        for (const auto& [name, value] : c.env) set(name, value);
        const std::string err = load_error();
        // rfind with position 0 can match only at the start, so the message has to begin with this
        // text.
        EXPECT_EQ(err.rfind(std::string("loading configuration: ") + c.named, 0), 0u) << err;
        // Only one conversion is reported.
        EXPECT_EQ(err.find("assigning", err.find("assigning") + 1), std::string::npos) << err;
    }
}

TEST_F(LoadConfigTest, FailureCarriesATrace) {
    set("DUNMERE_PORT", "abc");
    auto cfg = LoadConfig(envPrefix);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_TRUE(cfg.error().has_trace());
    // The source file name is looked for in detailed(), not in message(), whose exact text is
    // compared in other tests and holds no trace.
    EXPECT_NE(cfg.error().detailed().find("config.cpp"), std::string::npos) << cfg.error().detailed();
}

TEST_F(LoadConfigTest, PrefixIsUpperCased) {
    set("OTHER_PORT", "1234");
    set("DUNMERE_PORT", "4321");
    // The lower-case "other" has to become OTHER_PORT. DUNMERE_PORT is set as well, to show that a
    // different prefix ignores it.
    auto cfg = LoadConfig("other");
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->ServicePort, 1234);
}

// Empty passwords are dumped as "" and not as the mask, so a reader can tell that none is set.
TEST_F(LoadConfigTest, DefaultDumpText) {
    EXPECT_EQ(Encode(load_ok()),
              "{\n"
              "\t\"Debug\": true,\n"
              "\t\"ServiceHost\": \"0.0.0.0\",\n"
              "\t\"ServicePort\": 8081,\n"
              "\t\"DB\": {\n"
              "\t\t\"Host\": \"localhost\",\n"
              "\t\t\"Port\": 5433,\n"
              "\t\t\"User\": \"qorn\",\n"
              "\t\t\"Password\": \"\",\n"
              "\t\t\"Database\": \"qorn\",\n"
              "\t\t\"Debug\": false,\n"
              "\t\t\"SslMode\": \"disable\"\n"
              "\t},\n"
              "\t\"Redis\": {\n"
              "\t\t\"Host\": \"localhost\",\n"
              "\t\t\"Port\": 6379,\n"
              "\t\t\"Password\": \"\"\n"
              "\t}\n"
              "}");
}

// Shares the cleaned environment but not the load helpers, since these values are read by
// functions of their own and not through LoadConfig.
class ProcessValuesTest : public CleanEnv {};

TEST_F(ProcessValuesTest, DefaultWatchlistTtlDays) {
    EXPECT_EQ(readDefWatchlistTTLDays(), -1) << "unset";
    struct Case {
        const char* text;
        std::int64_t days;
    };
    // Unset, zero and unreadable text all give -1. Unlike the ports, this value is plain decimal:
    // "030" is 30, and a base prefix or an underscore makes it unreadable. Other negative numbers
    // pass through, and a number too large for int64 is clamped to the nearest limit instead of
    // being refused.
    const Case cases[] = {
        {"", -1},
        {"0", -1},
        {"-0", -1},
        {"abc", -1},
        {" 30", -1},
        {"30 ", -1},
        {"0x10", -1},
        {"1_0", -1},
        {"30", 30},
        {"030", 30},
        {"-5", -5},
        {"+7", 7},
        {"99999999999999999999", std::numeric_limits<std::int64_t>::max()},
        {"-99999999999999999999", std::numeric_limits<std::int64_t>::min()},
    };
    for (const auto& c : cases) {
        set("WATCHLIST_DEFAULT_TTL_DAYS", c.text);
        EXPECT_EQ(readDefWatchlistTTLDays(), c.days) << "'" << c.text << "'";
    }
}

TEST_F(ProcessValuesTest, LoginHeaderIsTakenAsIs) {
    // Unset and empty both read as "", so a caller cannot tell them apart; the blanks around a
    // value are kept.
    EXPECT_EQ(readLoginHeader(), "");
    set("DUNMERE_LOGIN_HEADER", " shared value ");
    EXPECT_EQ(readLoginHeader(), " shared value ");
    set("DUNMERE_LOGIN_HEADER", "");
    EXPECT_EQ(readLoginHeader(), "");
}

TEST_F(ProcessValuesTest, DbMaxConnsFallsBackTo8OnAnythingButAPositiveInteger) {
    EXPECT_EQ(readDbMaxConns(), 8u) << "unset";
    struct Case {
        const char* text;
        std::size_t conns;
    };
    // A number that overflows falls back to 8 here, whereas the watchlist days above are clamped.
    // A leading plus is accepted, but a blank or a base prefix is not.
    const Case cases[] = {
        {"4", 4},
        {"+12", 12},
        {"100", 100},
        {"1", 1},
        {"", 8},
        {"0", 8},
        {"-3", 8},
        {"abc", 8},
        {"0x10", 8},
        {" 4", 8},
        {"99999999999999999999", 8},
    };
    for (const auto& c : cases) {
        set("DUNMERE_DB_MAX_CONNS", c.text);
        EXPECT_EQ(readDbMaxConns(), c.conns) << "'" << c.text << "'";
    }
}

TEST_F(ProcessValuesTest, ServiceWideBoundsKeepTheirDefaultsOnAnythingButAPositiveInteger) {
    EXPECT_EQ(readMaxConnections(), 32000u);
    EXPECT_EQ(readHeaderMemory(), 64ull << 20);
    EXPECT_EQ(readUploadMemory(), 512ull << 20);
    EXPECT_EQ(readAnswerMemory(), 256ull << 20);
    set("DUNMERE_MAX_CONNECTIONS", "5000");
    set("DUNMERE_HEADER_MEMORY_MIB", "+16");
    set("DUNMERE_UPLOAD_MEMORY_MIB", "2048");
    set("DUNMERE_ANSWER_MEMORY_MIB", "32");
    EXPECT_EQ(readMaxConnections(), 5000u);
    EXPECT_EQ(readHeaderMemory(), 16ull << 20);
    EXPECT_EQ(readUploadMemory(), 2048ull << 20);
    EXPECT_EQ(readAnswerMemory(), 32ull << 20);
    for (const char* bad : {"", "0", "-1", "1e3", "64MiB", "0x10", "99999999999"}) {
        set("DUNMERE_MAX_CONNECTIONS", bad);
        set("DUNMERE_HEADER_MEMORY_MIB", bad);
        set("DUNMERE_UPLOAD_MEMORY_MIB", bad);
        set("DUNMERE_ANSWER_MEMORY_MIB", bad);
        EXPECT_EQ(readMaxConnections(), 32000u) << bad;
        EXPECT_EQ(readHeaderMemory(), 64ull << 20) << bad;
        EXPECT_EQ(readUploadMemory(), 512ull << 20) << bad;
        EXPECT_EQ(readAnswerMemory(), 256ull << 20) << bad;
    }
}

TEST(ConnectionsWithinFileLimit, LeavesRoomForThePoolsAndTheProcess) {
    // The unit's 65536 holds the default 32000 with 8 database connections, and more: spool files
    // count against the bound while they are open, not as a second descriptor per connection.
    EXPECT_EQ(connectionsWithinFileLimit(32000, 65536, 8), 32000u);
    EXPECT_EQ(connectionsWithinFileLimit(65536, 65536, 8), 65536u - 264);
    EXPECT_EQ(connectionsWithinFileLimit(32000, 1024, 8), 1024u - 264);
    EXPECT_EQ(connectionsWithinFileLimit(32000, 1024, 100), 1024u - 356);
    EXPECT_EQ(connectionsWithinFileLimit(32000, 100, 8), 1u);
}

TEST(DefaultWorkerThreads, OnePerCoreWithTwoConnectionsEachAndOneWhenTheCountIsUnknown) {
    struct Case {
        std::size_t cores, conns, want;
    };
    for (const Case& c :
         std::vector<Case>{{2, 8, 2}, {8, 16, 8}, {1, 8, 1}, {0, 8, 1}, {15, 8, 4}, {4, 3, 1}, {4, 1, 1}})
        EXPECT_EQ(defaultWorkerThreads(c.cores, c.conns), c.want)
            << c.cores << " cores, " << c.conns << " connections";
}

// The reader has three outcomes: an error for text that does not convert, an empty optional for
// off, and a port. The outer has_value therefore says only that reading worked, not that a port is
// set.
TEST_F(ProcessValuesTest, MetricsPortIsOffUnlessSetAndReadLikeTheOtherIntegers) {
    auto off = readMetricsPort();
    ASSERT_TRUE(off.has_value());
    EXPECT_FALSE(off->has_value()) << "unset";

    struct Case {
        const char* text;
        std::optional<std::int64_t> port;  // nullopt: off
    };
    // An empty value means off here, while the same in DUNMERE_PORT is an error. Bases work as for
    // the other ports: 0x2396 is 8192 + 768 + 144 + 6 = 9110, and 0o21616 is 9102.
    const Case on_or_off[] = {
        {"", std::nullopt}, {"9102", 9102}, {"0x2396", 9110}, {"0o21616", 9102}, {"9_102", 9102},
        {"+0", 0},          {"-1", -1},     {"70000", 70000},  // range is the listener's to refuse
    };
    for (const auto& c : on_or_off) {
        set("DUNMERE_METRICS_PORT", c.text);
        auto got = readMetricsPort();
        // ASSERT rather than EXPECT, because reading *got below is undefined when got holds an
        // error.
        ASSERT_TRUE(got.has_value()) << "'" << c.text << "': " << got.error().message();
        // Compares two optionals, so off matches only off, and a port of 0 is not mistaken for it.
        EXPECT_EQ(*got, c.port) << "'" << c.text << "'";
    }

    struct Failure {
        const char* text;
        const char* reason;
    };
    const Failure failures[] = {
        {"abc", "invalid syntax"},
        {"09102", "invalid syntax"},
        {" 9102", "invalid syntax"},
        {"9223372036854775808", "value out of range"},
    };
    for (const auto& c : failures) {
        set("DUNMERE_METRICS_PORT", c.text);
        auto got = readMetricsPort();
        ASSERT_FALSE(got.has_value()) << "'" << c.text << "'";
        // The wording matches that of LoadConfig, with MetricsPort as the field name, although
        // this value is read separately.
        EXPECT_EQ(got.error().message(),
                  std::string("loading configuration: assigning DUNMERE_METRICS_PORT to "
                              "MetricsPort: converting '") +
                      c.text + "' to type int64. details: parsing \"" + c.text + "\": " + c.reason);
    }
}

}  // namespace
}  // namespace brimvale::config
