/*
 * Checks both directions of the Redis wire format: encode_command turns arguments into request
 * bytes, and Reader turns received bytes back into Reply values. In the Reader tests, feed() hands
 * over bytes, next() answers reply, incomplete or broken, and buffered() counts the bytes not yet
 * consumed. Small builders make the expected values. One shared table of wire text and value is
 * parsed whole, cut in two at every inner position, and fed byte by byte.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "redis/protocol.hpp"

namespace brimvale::redis {
namespace {

using namespace std::string_literals;

}  // namespace

// GoogleTest finds this by argument-dependent lookup, which does not look into an unnamed
// namespace nested in brimvale::redis. Moved in there, it would be ignored, and a failed
// comparison would no longer print replies in this form.
void PrintTo(const Reply& r, std::ostream* os) {
    *os << type_name(r.type);
    switch (r.type) {
        case ReplyType::string:
        case ReplyType::status:
        // PrintToString quotes and escapes the text, so NUL, CR and LF stay visible in a failure
        // message.
        case ReplyType::error:
            *os << ' ' << ::testing::PrintToString(r.str);
            break;
        case ReplyType::integer:
            *os << ' ' << r.integer;
            break;
        case ReplyType::array:
            *os << " [";
            for (const auto& e : r.elements) {
                PrintTo(e, os);
                *os << ", ";
            }
            *os << ']';
            break;
        case ReplyType::nil:
            break;
    }
}

namespace {

// The builders fill type, text, integer and elements by position; what a kind does not use stays
// empty or zero.
Reply bulk(std::string s) { return Reply{ReplyType::string, std::move(s), 0, {}}; }
Reply status(std::string s) { return Reply{ReplyType::status, std::move(s), 0, {}}; }
Reply error(std::string s) { return Reply{ReplyType::error, std::move(s), 0, {}}; }
Reply integer(long long v) { return Reply{ReplyType::integer, {}, v, {}}; }
// A default-constructed Reply serves as nil, so the nil cases below also fix what a fresh Reply
// equals.
Reply nil() { return Reply{}; }
Reply array(std::vector<Reply> e) { return Reply{ReplyType::array, {}, 0, std::move(e)}; }

std::string encode(std::vector<std::string_view> args) { return encode_command(args); }

TEST(RedisEncode, WritesEachArgumentAsALengthPrefixedBulkString) {
    struct Case {
        std::vector<std::string_view> args;
        std::string wire;
    };
    // The s suffix keeps the bytes after the NUL: the string is 6 bytes long, matching the $6
    // expected below. Without it the text would end after "a".
    const std::string binary = "a\0b\r\nc"s;
    // Lengths count payload bytes: SESSION:abc has 11, hence $11. An empty argument still gets its
    // own $0 and closing CR LF, and the blank and percent sign pass through unchanged.
    const std::vector<Case> cases = {
        {{"PING"}, "*1\r\n$4\r\nPING\r\n"},
        {{"GET", "SESSION:abc"}, "*2\r\n$3\r\nGET\r\n$11\r\nSESSION:abc\r\n"},
        {{"AUTH", "pass word %s"}, "*2\r\n$4\r\nAUTH\r\n$12\r\npass word %s\r\n"},
        {{"GET", ""}, "*2\r\n$3\r\nGET\r\n$0\r\n\r\n"},
        {{"GET", binary}, "*2\r\n$3\r\nGET\r\n$6\r\na\0b\r\nc\r\n"s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.args), c.wire) << c.args.back();
    }
}

TEST(RedisEncode, ReadsBackAsTheSameArguments) {
    // The server sees a command as an array of bulk strings, which our own reader can parse too.
    const std::string binary = "\0\r\n$3\r\n*\xff"s;
    // The binary argument contains CR LF, "$3" and "*", which would be taken for framing if the
    // reader searched for delimiters instead of counting bytes. The list holds views, so `binary`
    // has to outlive it.
    const std::vector<std::string_view> args = {"SET", "SESSION:x y", binary, ""};
    Reader reader;
    const std::string wire = encode(args);
    ASSERT_TRUE(reader.feed(wire.data(), wire.size()));
    Reply out;
    ASSERT_EQ(reader.next(out), Reader::State::reply);
    EXPECT_EQ(out, array({bulk("SET"), bulk("SESSION:x y"), bulk(binary), bulk("")}));
    EXPECT_EQ(reader.buffered(), 0u);
}

struct ReplyCase {
    std::string name;
    std::string wire;
    Reply want;
};

// Each wire text is exactly one complete reply. The split tests need that: a shorter prefix must
// not already parse, and nothing may be left over. Both null forms, $-1 and *-1, give the same
// nil.
std::vector<ReplyCase> reply_cases() {
    return {
        {"nil bulk", "$-1\r\n", nil()},
        {"nil array", "*-1\r\n", nil()},
        {"bulk", "$5\r\nhello\r\n", bulk("hello")},
        {"empty bulk", "$0\r\n\r\n", bulk("")},
        {"binary bulk", "$9\r\n\0\r\n{\"a\"\0}\r\n"s, bulk("\0\r\n{\"a\"\0}"s)},
        {"bulk with CRLF at its end", "$4\r\nab\r\n\r\n", bulk("ab\r\n")},
        {"status", "+PONG\r\n", status("PONG")},
        {"error", "-WRONGPASS invalid username-password pair or user is disabled.\r\n",
         error("WRONGPASS invalid username-password pair or user is disabled.")},
        {"integer", ":-42\r\n", integer(-42)},
        {"array", "*3\r\n$1\r\na\r\n$-1\r\n:7\r\n", array({bulk("a"), nil(), integer(7)})},
        {"nested array", "*2\r\n*1\r\n+OK\r\n*0\r\n", array({array({status("OK")}), array({})})},
    };
}

TEST(RedisReader, ParsesEachReplyKind) {
    for (const auto& c : reply_cases()) {
        Reader reader;
        ASSERT_TRUE(reader.feed(c.wire.data(), c.wire.size())) << c.name;
        Reply out;
        ASSERT_EQ(reader.next(out), Reader::State::reply) << c.name;
        EXPECT_EQ(out, c.want) << c.name;
        // With the input used up, a further call must report incomplete, neither repeating the
        // last reply nor failing.
        EXPECT_EQ(reader.next(out), Reader::State::incomplete) << c.name;
        EXPECT_EQ(reader.buffered(), 0u) << c.name;
    }
}

TEST(RedisReader, WaitsForTheWholeReplyWhereverTheInputIsSplit) {
    for (const auto& c : reply_cases()) {
        // Both parts are non-empty. For "+PONG\r\n", 7 bytes, the cut runs from 1 to 6, and the
        // last one falls between CR and LF.
        for (std::size_t cut = 1; cut < c.wire.size(); ++cut) {
            Reader reader;
            Reply out;
            ASSERT_TRUE(reader.feed(c.wire.data(), cut));
            // Asking too early must not lose bytes or leave a half-built array behind, or the
            // second next() would give a wrong value.
            ASSERT_EQ(reader.next(out), Reader::State::incomplete) << c.name << " cut at " << cut;
            ASSERT_TRUE(reader.feed(c.wire.data() + cut, c.wire.size() - cut));
            ASSERT_EQ(reader.next(out), Reader::State::reply) << c.name << " cut at " << cut;
            EXPECT_EQ(out, c.want) << c.name << " cut at " << cut;
        }
    }
}

TEST(RedisReader, AcceptsInputOneByteAtATime) {
    for (const auto& c : reply_cases()) {
        Reader reader;
        Reply out;
        for (std::size_t i = 0; i + 1 < c.wire.size(); ++i) {
            ASSERT_TRUE(reader.feed(&c.wire[i], 1));
            ASSERT_EQ(reader.next(out), Reader::State::incomplete) << c.name << " after byte " << i;
        }
        ASSERT_TRUE(reader.feed(&c.wire.back(), 1));
        ASSERT_EQ(reader.next(out), Reader::State::reply) << c.name;
        EXPECT_EQ(out, c.want) << c.name;
    }
}

TEST(RedisReader, ReturnsBackToBackRepliesInOrderAndCountsWhatIsLeft) {
    const std::string wire = "+OK\r\n$3\r\nabc\r\n:1";
    Reader reader;
    ASSERT_TRUE(reader.feed(wire.data(), wire.size()));
    Reply out;
    ASSERT_EQ(reader.next(out), Reader::State::reply);
    EXPECT_EQ(out, status("OK"));
    // "+OK\r\n" takes 5 of the 16 bytes, so 11 remain: one call to next() consumes one reply only.
    EXPECT_EQ(reader.buffered(), wire.size() - 5);
    ASSERT_EQ(reader.next(out), Reader::State::reply);
    EXPECT_EQ(out, bulk("abc"));
    // The third reply is cut short: the reader waits for the rest.
    EXPECT_EQ(reader.next(out), Reader::State::incomplete);
}

TEST(RedisReader, StaysBrokenAfterAProtocolError) {
    // One unknown type byte, then a length that is not a number for a bulk string and for an
    // array.
    const std::vector<std::string> corrupt = {"!oops\r\n", "$abc\r\n", "*x\r\n"};
    for (const auto& wire : corrupt) {
        Reader reader;
        // The result is left unchecked here; the error is required to show at next().
        reader.feed(wire.data(), wire.size());
        Reply out;
        EXPECT_EQ(reader.next(out), Reader::State::broken) << wire;
        EXPECT_TRUE(reader.broken()) << wire;
        EXPECT_FALSE(reader.error().empty()) << wire;
        // A valid reply after the garbage must not be taken for the answer to anything.
        const std::string ok = "+OK\r\n";
        EXPECT_FALSE(reader.feed(ok.data(), ok.size())) << wire;
        EXPECT_EQ(reader.next(out), Reader::State::broken) << wire;
    }
}

TEST(RedisReader, MovedFromReaderIsBrokenAndMovedToReaderKeepsItsInput) {
    Reader a;
    // The length announces 3 bytes but only 2 are present, so the reader is moved in the middle of
    // a payload and `b` can finish only if the pending input came along.
    const std::string part = "$3\r\nab";
    ASSERT_TRUE(a.feed(part.data(), part.size()));
    Reader b(std::move(a));
    EXPECT_TRUE(a.broken());  // NOLINT(bugprone-use-after-move): the moved-from state is defined
    const std::string rest = "c\r\n";
    ASSERT_TRUE(b.feed(rest.data(), rest.size()));
    Reply out;
    ASSERT_EQ(b.next(out), Reader::State::reply);
    EXPECT_EQ(out, bulk("abc"));
}

}  // namespace
}  // namespace brimvale::redis
