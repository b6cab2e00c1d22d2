/*
 * Checks how a connection string becomes settings for libpq. split_conninfo breaks the string into
 * keyword and value pairs; parse_conninfo adds the environment and session settings of its own,
 * sets hosts and ports apart and works out the connect time-out. The environment is handed in as a
 * lookup function built from a map, so a case states the variables it depends on. Where a setting
 * is given in both places, the string wins over the environment, except for the client encoding,
 * which is forced.
 */
#include <gtest/gtest.h>

#include <map>

#include "pg/conninfo.hpp"

namespace brimvale::pg {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The lambda shares ownership of the map, so the pointers it returns stay valid as long as a copy
// of it lives. A variable that is not in the map gives nullptr, which differs from one that is set
// to an empty text.
EnvLookup env_of(std::map<std::string, std::string> vars) {
    auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
    return [shared](const char* name) -> const char* {
        auto it = shared->find(name);
        return it == shared->end() ? nullptr : it->second.c_str();
    };
}

TEST(SplitConninfo, FollowsTheKeywordValueQuotingRules) {
    struct Case {
        const char* in;
        Pairs want;
    };
    // Spaces around the equals sign are skipped, and a backslash takes the next character
    // literally both inside and outside quotes. A quote groups only at the start of a value, so
    // x'y keeps it. A repeated keyword yields one pair with the last value. C++ doubles the
    // backslashes: the fifth string's \\' is \' to the parser.
    const Case cases[] = {
        {"", {}},
        {"  ", {}},
        {"a=1", {{"a", "1"}}},
        {"a = 1   b=2", {{"a", "1"}, {"b", "2"}}},
        {"a='x y' b=''", {{"a", "x y"}, {"b", ""}}},
        {"a='it\\'s' b='c\\\\d'", {{"a", "it's"}, {"b", "c\\d"}}},
        {"a=un\\ quoted", {{"a", "un quoted"}}},
        {"a=1 a=2", {{"a", "2"}}},
        {"a='=' b=x'y", {{"a", "="}, {"b", "x'y"}}},
    };
    for (const auto& c : cases) {
        auto got = split_conninfo(c.in);
        ASSERT_TRUE(got) << c.in << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.in;
    }
}

TEST(SplitConninfo, ReportsMalformedStrings) {
    struct Case {
        const char* in;
        const char* error;
    };
    // In "host localhost" the parser passes over the space and finds a letter instead of the
    // equals sign. In the last case the backslash escapes the closing quote, so the value runs to
    // the end of the string.
    const Case cases[] = {
        {"host", "missing \"=\" after \"host\""},
        {"host localhost", "missing \"=\" after \"host\""},
        {"password='abc", "unterminated quoted string"},
        {"password='abc\\'", "unterminated quoted string"},
    };
    for (const auto& c : cases) {
        auto got = split_conninfo(c.in);
        ASSERT_FALSE(got) << c.in;
        EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    }
}

TEST(ParseConninfo, DropsBinaryParametersAndAddsSessionSettings) {
    auto s = parse_conninfo(
        "user='u' password='p w' dbname='d' host='127.0.0.1' port='5433' sslmode='disable' "
        "binary_parameters=yes",
        env_of({}));
    ASSERT_TRUE(s) << s.error().message();
    // libpq refuses a whole connection string over a keyword it does not know, so this one must
    // not be passed on.
    EXPECT_EQ(s->find("binary_parameters"), nullptr);
    ASSERT_NE(s->find("password"), nullptr);
    EXPECT_EQ(*s->find("password"), "p w");
    ASSERT_NE(s->find("client_encoding"), nullptr);
    EXPECT_EQ(*s->find("client_encoding"), "UTF8");
    ASSERT_NE(s->find("options"), nullptr);
    EXPECT_EQ(*s->find("options"), "-c statement_timeout=10s -c DateStyle=ISO,MDY -c extra_float_digits=2");
    // host and port travel separately so that names can be replaced by addresses.
    EXPECT_EQ(s->find("host"), nullptr);
    ASSERT_EQ(s->hosts.size(), 1u);
    EXPECT_EQ(s->hosts[0].host, "127.0.0.1");
    EXPECT_EQ(s->hosts[0].port, "5433");
    EXPECT_FALSE(s->needs_resolution());
}

// The server takes the last of several settings of one name: the user's options follow our
// default time-out (so theirs wins) and precede our formats (so ours win).
TEST(ParseConninfo, KeepsTheUsersOptionsBetweenOurDefaultsAndOurFormats) {
    struct Case {
        const char* conninfo;
        std::map<std::string, std::string> env;
        std::string want;
    };
    const std::string first = "-c statement_timeout=10s ";
    const std::string ours = "-c DateStyle=ISO,MDY -c extra_float_digits=2";
    // In the second case the server sees 10s and then 9000, which is in milliseconds, and so stops
    // statements after 9 seconds. An options keyword with an empty value still counts as given and
    // keeps PGOPTIONS out. The German date style is sent but has no effect, as ISO,MDY follows it.
    const Case cases[] = {
        {"dbname=x", {}, first + ours},
        {"dbname=x",
         {{"PGOPTIONS", "-c statement_timeout=9000"}},
         first + "-c statement_timeout=9000 " + ours},
        // libpq reads PGOPTIONS only when the string gives no options; so do we.
        {"options='-c work_mem=64kB'",
         {{"PGOPTIONS", "-c statement_timeout=9000"}},
         first + "-c work_mem=64kB " + ours},
        {"options=''", {{"PGOPTIONS", "-c statement_timeout=9000"}}, first + ours},
        {"options='-c DateStyle=German'", {}, first + "-c DateStyle=German " + ours},
    };
    for (const auto& c : cases) {
        auto s = parse_conninfo(c.conninfo, env_of(c.env));
        ASSERT_TRUE(s) << s.error().message();
        ASSERT_NE(s->find("options"), nullptr);
        EXPECT_EQ(*s->find("options"), c.want) << c.conninfo;
    }
}

TEST(ParseConninfo, OverridesAClientEncodingChoice) {
    auto s = parse_conninfo("client_encoding=LATIN1", env_of({{"PGCLIENTENCODING", "SQL_ASCII"}}));
    ASSERT_TRUE(s);
    // Counting matters because find shows a single value and would not reveal a second
    // client_encoding beside it.
    int n = 0;
    for (const auto& [k, v] : s->params) {
        if (k == "client_encoding") {
            ++n;
            EXPECT_EQ(v, "UTF8");
        }
    }
    EXPECT_EQ(n, 1);
}

TEST(ParseConninfo, RefusesUnsupportedSslmodesBeforeConnecting) {
    // With prefer or allow, libpq may settle for either an encrypted or a plain connection. An
    // sslmode that is given but empty is refused as well, not treated as absent.
    for (const char* mode : {"prefer", "allow", ""}) {
        auto s = parse_conninfo(std::string("host=h sslmode='") + mode + "'", env_of({}));
        ASSERT_FALSE(s) << mode;
        EXPECT_NE(s.error().message().find("\"verify-full\""), std::string::npos);
    }
    EXPECT_TRUE(parse_conninfo("host=h sslmode=verify-ca", env_of({})));
}

TEST(ParseConninfo, DecidesWhichHostsNeedALookup) {
    struct Case {
        const char* conninfo;
        std::map<std::string, std::string> env;
        std::vector<std::pair<std::string, bool>> hosts;  // host, resolve
        std::vector<std::string> ports;
    };
    // Names need a lookup. Socket paths, abstract sockets starting with @ and numeric addresses,
    // IPv6 included, do not. A single port is repeated for every host, so "a,b" with port 7 gives
    // 7 twice, and a missing port stays an empty text. With no host in the string or the
    // environment, the list is empty.
    const Case cases[] = {
        {"host=localhost", {}, {{"localhost", true}}, {""}},
        {"host=/tmp/sock port=5433", {}, {{"/tmp/sock", false}}, {"5433"}},
        {"host=@abstract", {}, {{"@abstract", false}}, {""}},
        {"host=::1", {}, {{"::1", false}}, {""}},
        {"host=db.internal,10.0.0.2 port=6000,6001",
         {},
         {{"db.internal", true}, {"10.0.0.2", false}},
         {"6000", "6001"}},
        {"host=a,b port=7", {}, {{"a", true}, {"b", true}}, {"7", "7"}},
        {"dbname=x", {{"PGHOST", "pghost.example"}}, {{"pghost.example", true}}, {""}},
        {"dbname=x", {}, {}, {}},
    };
    for (const auto& c : cases) {
        auto s = parse_conninfo(c.conninfo, env_of(c.env));
        ASSERT_TRUE(s) << c.conninfo << ": " << s.error().message();
        ASSERT_EQ(s->hosts.size(), c.hosts.size()) << c.conninfo;
        for (std::size_t i = 0; i < c.hosts.size(); ++i) {
            EXPECT_EQ(s->hosts[i].host, c.hosts[i].first) << c.conninfo;
            EXPECT_EQ(s->hosts[i].resolve, c.hosts[i].second) << c.conninfo;
            EXPECT_EQ(s->hosts[i].port, c.ports[i]) << c.conninfo;
        }
    }
}

TEST(ParseConninfo, LeavesUserGivenAddressesAlone) {
    // Once an address is given, from either source, there is nothing to look up. The host then
    // stays among the parameters, where libpq uses it for such things as checking the server's
    // certificate name.
    for (auto [conninfo, env] : std::vector<std::pair<const char*, std::map<std::string, std::string>>>{
             {"host=db.example hostaddr=10.1.2.3 port=5433", {}},
             {"host=db.example port=5433", {{"PGHOSTADDR", "10.1.2.3"}}},
         }) {
        auto s = parse_conninfo(conninfo, env_of(env));
        ASSERT_TRUE(s);
        EXPECT_FALSE(s->needs_resolution()) << conninfo;
        EXPECT_EQ(s->hostaddr, "10.1.2.3");
        ASSERT_NE(s->find("host"), nullptr);
        EXPECT_EQ(*s->find("host"), "db.example");
    }
}

TEST(ParseConninfo, SeveralServersAskForOneThatTakesWrites) {
    struct Case {
        const char* conninfo;
        std::map<std::string, std::string> env;
        const char* want;  // nullptr: left to libpq
    };
    // More than one server, counted from host, PGHOST or hostaddr, brings in read-write as the
    // default. A choice in the string or the environment replaces it. With a single host nothing
    // is added, and libpq reads PGTARGETSESSIONATTRS by itself.
    const Case cases[] = {
        {"host=a", {}, nullptr},
        {"host=a", {{"PGTARGETSESSIONATTRS", "primary"}}, nullptr},
        {"host=a,b port=5432,5433", {}, "read-write"},
        {"host=/run/a,/run/b", {}, "read-write"},
        {"dbname=x", {{"PGHOST", "a,b"}}, "read-write"},
        {"host=db hostaddr=10.0.0.1,10.0.0.2", {}, "read-write"},
        {"host=a,b", {{"PGTARGETSESSIONATTRS", "any"}}, "any"},
        {"host=a,b target_session_attrs=primary", {{"PGTARGETSESSIONATTRS", "any"}}, "primary"},
    };
    for (const auto& c : cases) {
        auto s = parse_conninfo(c.conninfo, env_of(c.env));
        ASSERT_TRUE(s) << c.conninfo << ": " << s.error().message();
        const std::string* got = s->find("target_session_attrs");
        if (c.want == nullptr) {
            // The streamed *got is evaluated only if the expectation fails, and then got is not
            // null.
            EXPECT_EQ(got, nullptr) << c.conninfo << ": " << *got;
        } else {
            ASSERT_NE(got, nullptr) << c.conninfo;
            EXPECT_EQ(*got, c.want) << c.conninfo;
        }
    }
}

TEST(ParseConninfo, RefusesPortListsThatDoNotMatchTheHosts) {
    // A port list must hold one port for all hosts or one per host; two for three is neither.
    auto s = parse_conninfo("host=a,b,c port=1,2", env_of({}));
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find("2 port numbers to 3 hosts"), std::string::npos)
        << s.error().message();
}

TEST(ParseConninfo, TakesTheConnectTimeoutFromStringOrEnvironment) {
    using std::chrono::seconds;
    struct Case {
        const char* conninfo;
        std::map<std::string, std::string> env;
        std::optional<seconds> want;
    };
    // A value of 1 is raised to 2 seconds, and zero or a negative number means no limit, shown as
    // nullopt. The environment's 5 counts only while the string is silent.
    const Case cases[] = {
        {"dbname=x", {}, std::nullopt},
        {"dbname=x", {{"PGCONNECT_TIMEOUT", "5"}}, seconds(5)},
        {"connect_timeout=10", {{"PGCONNECT_TIMEOUT", "5"}}, seconds(10)},
        {"connect_timeout=1", {}, seconds(2)},
        {"connect_timeout=0", {}, std::nullopt},
        {"connect_timeout=-3", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto s = parse_conninfo(c.conninfo, env_of(c.env));
        ASSERT_TRUE(s) << c.conninfo;
        EXPECT_EQ(s->connect_timeout, c.want) << c.conninfo;
    }
    // Text that is no number is an error that names the keyword, not a silent fall back to no
    // limit.
    auto bad = parse_conninfo("connect_timeout=soon", env_of({}));
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("connect_timeout"), std::string::npos);
}

}  // namespace
}  // namespace brimvale::pg
