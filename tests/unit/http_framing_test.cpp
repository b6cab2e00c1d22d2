/*
 * Checks which mixes of HTTP version, Content-Length and Transfer-Encoding are accepted and which
 * are answered with 400 or 501. Each case lists its headers in arrival order; verdict() builds a
 * header container from them and passes it to check_framing, whose answer is compared with the
 * expected one. Because a message's end is found from these headers, two parties that read them
 * differently would disagree on where the next request starts, so doubtful input is refused rather
 * than interpreted. A separate test ties the reason text to the verdict.
 */
#include <gtest/gtest.h>

#include "http/framing.hpp"

namespace brimvale::http {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Gives the status number for failure messages. The switch has no default, so a compiler that
// warns about unhandled enumerators can point here when one is added; the final return covers
// values outside the enum.
const char* name_of(Framing f) {
    switch (f) {
        case Framing::ok:
            return "ok";
        case Framing::bad_request:
            return "400";
        case Framing::not_implemented:
            return "501";
    }
    return "?";
}

// insert() keeps repeated names and their order. Replacing instead would hide the cases with two
// Content-Length or two Transfer-Encoding headers.
Framing verdict(unsigned version, const Fields& list) {
    bhttp::fields fields;
    for (const auto& [name, value] : list) fields.insert(name, value);
    return check_framing(version, fields).verdict;
}

TEST(Framing, RefusesAmbiguousBodyFramingInEitherHeaderOrder) {
    struct Case {
        // Major times ten plus minor, as Beast encodes it: 11 is HTTP/1.1 and 10 is HTTP/1.0.
        unsigned version;
        Fields fields;
        Framing expected;
    };
    // Equal repeated lengths count as one, and repeated Transfer-Encoding headers are read as one
    // list, so "gzip" followed by "chunked" equals "gzip, chunked". Chunked must come last and
    // once, as otherwise nothing marks the end of the body: "gzip" alone is a known coding and
    // still gets 400. The length of 23 nines has more digits than 64 bits can hold and must fail
    // instead of wrapping. With both headers present the answer is 400 even for an unknown coding,
    // so that rule wins over the 501.
    const std::vector<Case> cases = {
        {11, {}, Framing::ok},
        {11, {{"Host", "x"}, {"Content-Length", "4"}}, Framing::ok},
        {11, {{"Content-Length", "4"}, {"Content-Length", "4"}}, Framing::ok},
        {11, {{"Content-Length", "4, 4"}}, Framing::ok},
        {11, {{"Content-Length", "0"}}, Framing::ok},
        {10, {{"Content-Length", "4"}}, Framing::ok},
        {11, {{"Transfer-Encoding", "chunked"}}, Framing::ok},
        {11, {{"Transfer-Encoding", "CHUNKED"}}, Framing::ok},
        {11, {{"Transfer-Encoding", "gzip, chunked"}}, Framing::ok},
        {11, {{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}}, Framing::ok},
        {11, {{"Transfer-Encoding", " deflate ,\tchunked "}}, Framing::ok},

        // Transfer-Encoding beside Content-Length, both orders, with chunked or another coding
        {11, {{"Transfer-Encoding", "chunked"}, {"Content-Length", "4"}}, Framing::bad_request},
        {11, {{"Content-Length", "4"}, {"Transfer-Encoding", "chunked"}}, Framing::bad_request},
        {11, {{"Transfer-Encoding", "gzip"}, {"Content-Length", "4"}}, Framing::bad_request},
        {11, {{"Content-Length", "4"}, {"Transfer-Encoding", "gzip"}}, Framing::bad_request},
        {11, {{"Content-Length", "0"}, {"Transfer-Encoding", "identity"}}, Framing::bad_request},
        // Transfer-Encoding in HTTP/1.0
        {10, {{"Transfer-Encoding", "chunked"}}, Framing::bad_request},
        // lengths that disagree or are not plain digits
        {11, {{"Content-Length", "4"}, {"Content-Length", "5"}}, Framing::bad_request},
        {11, {{"Content-Length", "5"}, {"Content-Length", "4"}}, Framing::bad_request},
        {11, {{"Content-Length", "4, 5"}}, Framing::bad_request},
        {11, {{"Content-Length", "+4"}}, Framing::bad_request},
        {11, {{"Content-Length", "-1"}}, Framing::bad_request},
        {11, {{"Content-Length", "0x4"}}, Framing::bad_request},
        {11, {{"Content-Length", "4 4"}}, Framing::bad_request},
        {11, {{"Content-Length", ""}}, Framing::bad_request},
        {11, {{"Content-Length", "4,"}}, Framing::bad_request},
        {11, {{"Content-Length", "99999999999999999999999"}}, Framing::bad_request},
        // codings that do not end in chunked, chunked twice, malformed lists
        {11, {{"Transfer-Encoding", "gzip"}}, Framing::bad_request},
        {11, {{"Transfer-Encoding", "chunked, gzip"}}, Framing::bad_request},
        {11, {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "gzip"}}, Framing::bad_request},
        {11, {{"Transfer-Encoding", "chunked, chunked"}}, Framing::bad_request},
        {11, {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, Framing::bad_request},
        {11, {{"Transfer-Encoding", ""}}, Framing::bad_request},
        {11, {{"Transfer-Encoding", "chunked,"}}, Framing::bad_request},
        {11, {{"Transfer-Encoding", "chunked;ext=1"}}, Framing::bad_request},
        {11, {{"Transfer-Encoding", "\"chunked\""}}, Framing::bad_request},
        // unknown codings answer 501
        {11, {{"Transfer-Encoding", "foo"}}, Framing::not_implemented},
        {11, {{"Transfer-Encoding", "foo, chunked"}}, Framing::not_implemented},
        {11, {{"Transfer-Encoding", "x-gzip, chunked"}}, Framing::not_implemented},
        // but an unknown coding does not excuse a Content-Length beside it
        {11, {{"Transfer-Encoding", "foo"}, {"Content-Length", "4"}}, Framing::bad_request},
    };
    for (const auto& c : cases) {
        std::string shown;
        // Lists the headers in order, since two cases may differ in nothing else.
        for (const auto& [n, v] : c.fields) shown += n + ": " + v + " | ";
        auto got = verdict(c.version, c.fields);
        EXPECT_EQ(got, c.expected) << "HTTP/1." << c.version % 10 << " " << shown << " got " << name_of(got);
    }
}

// The reason is filled in for a refusal and empty for an accepted message, so callers can log it
// without a further check of the verdict.
TEST(Framing, GivesAReasonForEveryRefusal) {
    bhttp::fields fields;
    fields.insert(bhttp::field::transfer_encoding, "gzip");
    auto v = check_framing(11, fields);
    EXPECT_EQ(v.verdict, Framing::bad_request);
    EXPECT_FALSE(v.reason.empty());
    EXPECT_TRUE(check_framing(11, bhttp::fields{}).reason.empty());
}

}  // namespace
}  // namespace brimvale::http
