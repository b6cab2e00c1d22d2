#include <gtest/gtest.h>

#include <string>

#include "config/config.hpp"

namespace brimvale::config {
namespace {

Config sample() {
    Config cfg;
    cfg.Debug = false;
    cfg.ServiceHost = "";
    cfg.ServicePort = -1;
    cfg.DB = {"pg", 5432, "u", "pg-secret", "d", true, "require", "", {}};
    // The Sentinel settings are not part of the dump: it reads the same with or without them.
    cfg.Redis = {"r", 6380, "redis-secret", {{"sentinel-a", 26379}}, "sessions", "sentinel-secret"};
    return cfg;
}

TEST(Encode, MasksNonEmptyPasswordsAndKeepsTheLayout) {
    EXPECT_EQ(Encode(sample()),
              "{\n"
              "\t\"Debug\": false,\n"
              "\t\"ServiceHost\": \"\",\n"
              "\t\"ServicePort\": -1,\n"
              "\t\"DB\": {\n"
              "\t\t\"Host\": \"pg\",\n"
              "\t\t\"Port\": 5432,\n"
              "\t\t\"User\": \"u\",\n"
              "\t\t\"Password\": \"********\",\n"
              "\t\t\"Database\": \"d\",\n"
              "\t\t\"Debug\": true,\n"
              "\t\t\"SslMode\": \"require\"\n"
              "\t},\n"
              "\t\"Redis\": {\n"
              "\t\t\"Host\": \"r\",\n"
              "\t\t\"Port\": 6380,\n"
              "\t\t\"Password\": \"********\"\n"
              "\t}\n"
              "}");
}

TEST(Encode, PasswordsNeverAppearWhateverTheirLength) {
    for (const char* pw : {"x", "********", "a much longer password than eight characters"}) {
        Config cfg = sample();
        cfg.DB.Password = pw;
        cfg.Redis.Password = std::string(pw) + "-redis";
        cfg.Redis.SentinelPassword = std::string(pw) + "-sentinel";
        const std::string dump = Encode(cfg);
        EXPECT_EQ(dump.find(cfg.Redis.Password), std::string::npos) << dump;
        EXPECT_EQ(dump.find(cfg.Redis.SentinelPassword), std::string::npos) << dump;
        if (std::string(pw) != "********") {
            EXPECT_EQ(dump.find(pw), std::string::npos) << dump;
        }
        EXPECT_NE(dump.find("\t\t\"Password\": \"********\",\n"), std::string::npos) << dump;
        EXPECT_NE(dump.find("\t\t\"Password\": \"********\"\n\t}\n}"), std::string::npos) << dump;
    }
}

TEST(Encode, TextsAreJsonStringsWithHtmlCharactersEscaped) {
    Config cfg = sample();
    cfg.ServiceHost = "<a&b>\"q\"\\\n\t";
    cfg.DB.User = "ctl\x01";
    const std::string dump = Encode(cfg);
    EXPECT_NE(dump.find("\t\"ServiceHost\": \"\\u003ca\\u0026b\\u003e\\\"q\\\"\\\\\\n\\t\",\n"),
              std::string::npos)
        << dump;
    EXPECT_NE(dump.find("\t\t\"User\": \"ctl\\u0001\",\n"), std::string::npos) << dump;
}

}  // namespace
}  // namespace brimvale::config
