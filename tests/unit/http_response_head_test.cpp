// The hand-written response head must be byte for byte what the library's own serializer writes.
#include <gtest/gtest.h>

#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <sstream>

#include "http/response_head.hpp"

namespace bhttp = boost::beast::http;
using brimvale::http::append_response_head;

namespace {

// Streams only the header part of the message, so a body never enters the comparison.
std::string library_head(const bhttp::response<bhttp::string_body>& res) {
    std::ostringstream os;
    os << res.base();
    return os.str();
}

bhttp::response<bhttp::string_body> make(unsigned code, unsigned version,
                                         std::vector<std::pair<std::string, std::string>> fields) {
    // Version 11 stands for HTTP/1.1 and 10 for HTTP/1.0. Fields go in with insert rather than set
    // because set would replace an earlier field of the same name, and the case with two
    // Set-Cookie fields needs both.
    bhttp::response<bhttp::string_body> res;
    res.result(code);
    res.version(version);
    for (auto& [name, value] : fields) res.insert(name, value);
    return res;
}

}  // namespace

TEST(ResponseHead, MatchesTheLibrarySerializer) {
    std::vector<bhttp::response<bhttp::string_body>> cases = {
        make(200, 11,
             {{"Content-Type", "application/json; charset=utf-8"},
              {"Date", "Thu, 17 Dec 2026 03:00:00 GMT"},
              {"Content-Length", "57"}}),
        make(404, 11, {{"Content-Type", "text/plain; charset=utf-8"}, {"Content-Length", "18"}}),
        make(301, 10, {{"Location", "/api/watchlist/watchlist"}, {"Connection", "close"}}),
        make(204, 11, {}),
        make(599, 11, {{"X-Custom-Thing", ""}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}),
        make(500, 10, {{"Content-Length", "0"}}),
    };
    for (const auto& res : cases) {
        std::string ours = "prefix-kept:";
        append_response_head(ours, res);
        EXPECT_EQ(ours, "prefix-kept:" + library_head(res)) << res.result_int();
    }
}

TEST(ResponseHead, UsesAnExplicitReasonWhenOneIsSet) {
    auto res = make(200, 11, {{"Content-Length", "0"}});
    res.reason("Fine");
    std::string ours;
    append_response_head(ours, res);
    EXPECT_EQ(ours, library_head(res));
    // Eighteen characters reach just past the reason to the carriage return, so "Fine" must be the
    // complete phrase, with nothing after it.
    EXPECT_EQ(ours.substr(0, 18), "HTTP/1.1 200 Fine\r");
}
