// The service frame over real HTTP: health, the envelope, unmatched paths, redirects and the
// access log.

#include <regex>
#include <thread>

#include "integration/service_fixture.hpp"

namespace brimvale::test {
namespace {

class Frame : public ServiceSuite {};

TEST_F(Frame, HealthAnswersCheckidWithoutCodeKey) {
    Caller c = caller(uniqueId("realm"), 1);
    auto r = call("GET", "/api/watchlist/health?checkid=abc", c);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"checkid":"abc","error":""})");
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");

    r = call("GET", "/api/watchlist/health", c);
    EXPECT_EQ(r.body, R"({"checkid":"","error":""})");

    // Escapes of <, > and & apply to every text written.
    r = call("GET", "/api/watchlist/health?checkid=%3Ca%3E%26", c);
    EXPECT_EQ(r.body, R"({"checkid":"\u003ca\u003e\u0026","error":""})");
}

TEST_F(Frame, HealthWithoutCredentialsIsUnauthorized) {
    auto r = http_request(port(), "GET", "/api/watchlist/health?checkid=abc");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"code":401,"error":"Unauthorized"})");
}

TEST_F(Frame, UnmatchedPathsAnswerPlainTextAfterAuthentication) {
    Caller c = caller(uniqueId("realm"), 2);
    struct Case {
        const char* method;
        const char* target;
    } cases[] = {{"GET", "/api/watchlist/nothing"}, {"PATCH", "/api/watchlist/watchlist"}, {"GET", "/other"}};
    for (const auto& k : cases) {
        auto r = call(k.method, k.target, c);
        EXPECT_EQ(r.status, 404) << k.method << " " << k.target;
        EXPECT_EQ(r.body, "404 page not found");
        EXPECT_TRUE(r.header("Content-Type").starts_with("text/plain")) << r.header("Content-Type");
    }
    auto r = http_request(port(), "GET", "/api/watchlist/nothing");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"code":401,"error":"Unauthorized"})");
}

TEST_F(Frame, TrailingSlashRedirectsWithoutCredentials) {
    auto get = http_request(port(), "GET", "/api/watchlist/watchlist/?a=1");
    EXPECT_EQ(get.status, 301);
    EXPECT_EQ(get.header("Location"), "/api/watchlist/watchlist?a=1");
    auto post = http_request(port(), "POST", "/api/watchlist/watchlist/", {}, "{}");
    EXPECT_EQ(post.status, 307);
    EXPECT_EQ(post.header("Location"), "/api/watchlist/watchlist");
}

TEST_F(Frame, AccessLogLineForEveryRequestThatReachedThePipeline) {
    Caller c = caller(uniqueId("realm"), 1);
    const std::string marker = uniqueId("accesslog");
    call("GET", "/api/watchlist/health?checkid=" + marker, c);
    http_request(port(), "GET", "/api/watchlist/watchlist/?redirect=" + marker);
    // The log is written asynchronously: give the writer a moment.
    std::string out;
    for (int i = 0; i < 50; ++i) {
        out = process().out();
        if (out.find(marker) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::regex line(
        R"(\d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| 200 \| +[0-9.]+(µs|ms|ns|s) \| +127\.0\.0\.1 \| GET +"/api/watchlist/health\?checkid=)" +
        marker + "\"");
    EXPECT_TRUE(std::regex_search(out, line)) << out;
    // Redirects are answered before the pipeline: no line for them.
    EXPECT_EQ(out.find("redirect=" + marker), std::string::npos) << out;
}

TEST_F(Frame, DatabaseErrorsAnswerTheCriticalSubsystemEnvelope) {
    // A role lookup failure is answered 500 with code 11031; the database is down for it.
    Caller c = caller(uniqueId("realm"), 1);
    pg_stop();
    auto r = call("GET", "/api/watchlist/health?checkid=x", c);
    pg_start();
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find(R"("code":11031,"debug":{"message":")"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(R"("error":"Error in critical subsystem, contact Hosting Support"})"),
              std::string::npos);
    // After the restart the pool recovers: the first request may still fail, later ones succeed.
    int ok = 0;
    for (int i = 0; i < 20 && ok < 3; ++i) {
        auto again = call("GET", "/api/watchlist/health?checkid=y", c);
        if (again.status == 200) ++ok;
    }
    EXPECT_EQ(ok, 3);
}

}  // namespace
}  // namespace brimvale::test
