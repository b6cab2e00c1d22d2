#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "redis/sentinel.hpp"

namespace brimvale::redis {
namespace {

Reply bulk(std::string s) { return Reply{ReplyType::string, std::move(s), 0, {}}; }
Reply array(std::vector<Reply> e) { return Reply{ReplyType::array, "", 0, std::move(e)}; }
Reply error(std::string s) { return Reply{ReplyType::error, std::move(s), 0, {}}; }
Reply nil() { return Reply{}; }

TEST(SentinelAnswers, MasterAddressReplies) {
    using Kind = MasterAnswer::Kind;
    struct Case {
        const char* what;
        Reply reply;
        Kind kind;
        Address address;
    };
    const Case cases[] = {
        {"address and port", array({bulk("10.0.0.7"), bulk("6380")}), Kind::address, {"10.0.0.7", 6380}},
        {"a host name",
         array({bulk("redis-b.internal"), bulk("6379")}),
         Kind::address,
         {"redis-b.internal", 6379}},
        {"IPv6", array({bulk("::1"), bulk("6379")}), Kind::address, {"::1", 6379}},
        {"no master of that name", nil(), Kind::unknown, {}},
        {"an error reply", error("NOAUTH Authentication required."), Kind::malformed, {}},
        {"one element", array({bulk("10.0.0.7")}), Kind::malformed, {}},
        {"three elements", array({bulk("h"), bulk("1"), bulk("2")}), Kind::malformed, {}},
        {"port not a number", array({bulk("h"), bulk("63x9")}), Kind::malformed, {}},
        {"port zero", array({bulk("h"), bulk("0")}), Kind::malformed, {}},
        {"port beyond 65535", array({bulk("h"), bulk("65536")}), Kind::malformed, {}},
        {"signed port", array({bulk("h"), bulk("+6379")}), Kind::malformed, {}},
        {"empty host", array({bulk(""), bulk("6379")}), Kind::malformed, {}},
        {"integer elements",
         array({bulk("h"), Reply{ReplyType::integer, "", 6379, {}}}),
         Kind::malformed,
         {}},
        {"a bulk string", bulk("10.0.0.7:6379"), Kind::malformed, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const MasterAnswer a = read_master_answer(c.reply);
        EXPECT_EQ(a.kind, c.kind);
        if (c.kind == Kind::address) {
            EXPECT_EQ(a.address, c.address);
        }
        if (c.kind == Kind::malformed) {
            EXPECT_FALSE(a.why.empty());
        }
    }
    EXPECT_EQ(read_master_answer(error("ERR unknown command")).why, "ERR unknown command");
}

TEST(SentinelAnswers, Roles) {
    struct Case {
        const char* what;
        Reply reply;
        Role role;
    };
    const Case cases[] = {
        {"master", array({bulk("master"), Reply{ReplyType::integer, "", 3129659, {}}, array({})}),
         Role::master},
        {"replica", array({bulk("slave"), bulk("127.0.0.1"), Reply{ReplyType::integer, "", 9999, {}}}),
         Role::replica},
        {"sentinel", array({bulk("sentinel"), array({bulk("mymaster")})}), Role::sentinel},
        {"empty array", array({}), Role::unknown},
        {"not an array", bulk("master"), Role::unknown},
        {"an error reply", error("NOPERM this user has no permissions to run the 'role' command"),
         Role::unknown},
        {"another word", array({bulk("Master")}), Role::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(read_role(c.reply), c.role);
    }
}

TEST(SentinelAnswers, ErrorsThatSayTheServerIsNoLongerTheMaster) {
    struct Case {
        const char* error;
        bool not_master;
    };
    const Case cases[] = {
        {"READONLY You can't write against a read only replica.", true},
        {"MASTERDOWN Link with MASTER is down and replica-serve-stale-data is set to 'no'.", true},
        {"READONLY", true},
        {"WRONGTYPE Operation against a key holding the wrong kind of value", false},
        {"LOADING Redis is loading the dataset in memory", false},
        {"ERR READONLY is not a code here", false},
        {"READONLYX nothing", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(says_not_master(c.error), c.not_master) << c.error;
}

TEST(SentinelRoster, TheSentinelThatAnsweredIsAskedFirst) {
    const Address a{"10.0.0.1", 26379}, b{"10.0.0.2", 26379}, c{"10.0.0.3", 26379};
    SentinelRoster roster({a, b, c});
    EXPECT_EQ(roster.order(), (std::vector<Address>{a, b, c}));
    roster.answered(c);
    EXPECT_EQ(roster.order(), (std::vector<Address>{c, a, b}));
    roster.answered(c);
    EXPECT_EQ(roster.order(), (std::vector<Address>{c, a, b}));
    roster.answered(b);
    EXPECT_EQ(roster.order(), (std::vector<Address>{b, c, a}));
    roster.answered(Address{"10.0.0.9", 26379});  // not one of ours: nothing moves
    EXPECT_EQ(roster.order(), (std::vector<Address>{b, c, a}));
}

TEST(MasterTracker, AFailedOrDemotedMasterIsForgottenAndNotTriedAgain) {
    const Address a{"10.0.0.1", 6379}, b{"10.0.0.2", 6379};
    // Each step: what happened, to which server; then the address the next connection goes to
    // (none: ask the Sentinels) and whether connections to a and to b may carry commands.
    enum class Event { confirmed, failed };
    struct Step {
        Event event;
        Address server;
        std::optional<Address> next;
        bool a_serves, b_serves;
    };
    const Step steps[] = {
        {Event::confirmed, a, a, true, false},
        {Event::failed, b, a, true, false},  // a failure elsewhere changes nothing
        {Event::failed, a, std::nullopt, false, false},
        {Event::failed, a, std::nullopt, false, false},
        {Event::confirmed, b, b, false, true},
        {Event::failed, a, b, false, true},  // late news of the old master
        {Event::confirmed, a, a, true, false},
    };
    MasterTracker tracker;
    EXPECT_EQ(tracker.current(), std::nullopt);
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const Step& s = steps[i];
        if (s.event == Event::confirmed)
            tracker.confirmed(s.server);
        else
            tracker.failed(s.server);
        EXPECT_EQ(tracker.current(), s.next);
        EXPECT_EQ(tracker.serves(a), s.a_serves);
        EXPECT_EQ(tracker.serves(b), s.b_serves);
    }
}

TEST(SentinelAddress, TextBracketsIPv6) {
    EXPECT_EQ((Address{"10.0.0.1", 26379}.text()), "10.0.0.1:26379");
    EXPECT_EQ((Address{"sentinel-a", 26379}.text()), "sentinel-a:26379");
    EXPECT_EQ((Address{"::1", 26379}.text()), "[::1]:26379");
}

}  // namespace
}  // namespace brimvale::redis
