/*
 * Pins the connection string that DBURI builds from a Config, and checks which sslmode values are
 * accepted and how connections are shared out among pools. The string is first compared with text
 * written out in full, then read back through split_conninfo and parse_conninfo, so the writer and
 * the parser have to agree on quoting, key order and ports.
 */
#include <gtest/gtest.h>

#include "db/config.hpp"
#include "db/db.hpp"
#include "pg/conninfo.hpp"

namespace brimvale::db {
namespace {

// The arguments follow the order in which DBURI writes its keys, so a table row can be read
// straight against its expected string. PortList and Ports keep their defaults; a test that needs
// a port list sets both afterwards.
Config settings(std::string user, std::string password, std::string database, std::string host,
                std::int64_t port, std::string sslmode) {
    Config c;
    c.User = std::move(user);
    c.Password = std::move(password);
    c.Database = std::move(database);
    c.Host = std::move(host);
    c.Port = port;
    c.SslMode = std::move(sslmode);
    return c;
}

TEST(DBURI, QuotesEveryRecordValueInOrder) {
    struct Case {
        const char* name;
        Config cfg;
        std::string want;
    };
    // Inside the quotes a backslash goes before every ' and every \, so o'neil becomes o\'neil and
    // d\b becomes d\\b. Empty values keep their pair of quotes, and ports 0 and -1 are written as
    // given.
    const Case cases[] = {
        {"plain", settings("qorn", "secret", "qorn", "localhost", 5433, "disable"),
         "user='qorn' password='secret' dbname='qorn' host='localhost' port='5433' sslmode='disable' "
         "binary_parameters=yes"},
        {"empty values", settings("", "", "", "", 0, ""),
         "user='' password='' dbname='' host='' port='0' sslmode='' binary_parameters=yes"},
        {"blanks", settings("a b", " pw ", "my db", "/var/run/pg dir", 5432, "require"),
         "user='a b' password=' pw ' dbname='my db' host='/var/run/pg dir' port='5432' sslmode='require' "
         "binary_parameters=yes"},
        {"quotes and backslashes", settings("o'neil", "it's \\ \\'x", "d\\b", "h", -1, "verify-full"),
         "user='o\\'neil' password='it\\'s \\\\ \\\\\\'x' dbname='d\\\\b' host='h' port='-1' "
         "sslmode='verify-full' binary_parameters=yes"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.cfg.DBURI(), c.want) << c.name;
    }
}

// A port list goes to libpq in decimal, whatever base it was written in.
TEST(DBURI, WritesAPortListInDecimal) {
    Config cfg = settings("u", "p", "d", "pg-a,pg-b", 5432, "disable");
    // 0x1539 is 4096 + 1280 + 48 + 9 = 5433, so both fields describe the same two ports. The list
    // is written in place of the single Port.
    cfg.PortList = "5432,0x1539";
    cfg.Ports = {5432, 5433};
    EXPECT_EQ(cfg.DBURI(),
              "user='u' password='p' dbname='d' host='pg-a,pg-b' port='5432,5433' sslmode='disable' "
              "binary_parameters=yes");
    auto parsed = pg::parse_conninfo(cfg.DBURI(), nullptr);
    ASSERT_TRUE(parsed) << parsed.error().message();
    ASSERT_EQ(parsed->hosts.size(), 2u);
    EXPECT_EQ(parsed->hosts[0].host, "pg-a");
    EXPECT_EQ(parsed->hosts[0].port, "5432");
    EXPECT_EQ(parsed->hosts[1].host, "pg-b");
    EXPECT_EQ(parsed->hosts[1].port, "5433");
}

// What DBURI writes must come back unchanged through the connection-string parser that feeds libpq.
TEST(DBURI, ValuesSurviveTheConnectionStringParser) {
    const std::string awkward[] = {"", " ", "a b", "'", "\\", "\\'", "''", "x\\", "=", "tab\there", "ünï"};
    for (const auto& v : awkward) {
        Config cfg = settings(v, v, v, v, 5433, "disable");
        auto pairs = pg::split_conninfo(cfg.DBURI());
        ASSERT_TRUE(pairs) << pairs.error().message();
        // A quote escaped wrongly would end a value early and change the number of pairs. ASSERT
        // leaves the test here because the loop below indexes up to 6.
        ASSERT_EQ(pairs->size(), 7u) << cfg.DBURI();
        const char* keys[] = {"user", "password", "dbname", "host", "port", "sslmode", "binary_parameters"};
        const std::string values[] = {v, v, v, v, "5433", "disable", "yes"};
        for (std::size_t i = 0; i < 7; ++i) {
            EXPECT_EQ((*pairs)[i].first, keys[i]);
            EXPECT_EQ((*pairs)[i].second, values[i]) << "value " << ::testing::PrintToString(v);
        }
    }
}

TEST(CheckSslmode, AcceptsTheFourModes) {
    for (const char* mode : {"disable", "require", "verify-ca", "verify-full"}) {
        EXPECT_TRUE(check_sslmode(mode)) << mode;
    }
}

TEST(CheckSslmode, RefusesOtherModesNamingThemAndTheAcceptedOnes) {
    // Matching is exact: upper case, a trailing blank or an underscore for the hyphen makes a
    // different mode. libpq itself knows prefer and allow, yet they are refused here.
    for (const char* mode : {"prefer", "allow", "", "DISABLE", "require ", "verify_full"}) {
        auto st = check_sslmode(mode);
        ASSERT_FALSE(st) << mode;
        const std::string msg = st.error().message();
        EXPECT_NE(msg.find(std::string("\"") + mode + "\""), std::string::npos) << msg;
        for (const char* ok : {"\"disable\"", "\"require\"", "\"verify-ca\"", "\"verify-full\""}) {
            EXPECT_NE(msg.find(ok), std::string::npos) << msg;
        }
    }
}

// Every pool gets max_conns / workers and the first max_conns % workers pools get one more: 8 over
// 3 is 2 with 2 left, hence 3, 3, 2.
TEST(PoolShares, AddUpToTheBoundExactlyWithTheFirstPoolsTakingTheRest) {
    struct Case {
        std::size_t max_conns, workers;
        std::vector<std::size_t> shares;
    } cases[] = {
        {8, 2, {4, 4}},    {9, 2, {5, 4}}, {8, 3, {3, 3, 2}},
        {3, 3, {1, 1, 1}}, {1, 1, {1}},    {16, 5, {4, 3, 3, 3, 3}},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(poolShares(k.max_conns, k.workers), k.shares) << k.max_conns << " over " << k.workers;
    }
}

}  // namespace
}  // namespace brimvale::db
