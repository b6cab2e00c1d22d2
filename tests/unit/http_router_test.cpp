/*
 * Checks how Router picks a route for a method and path, when it offers a redirect instead, and
 * how it lists its routes. One fixed set of routes is registered before each test. The matching
 * test first looks up one handler address per pattern, proves those addresses distinct, and then
 * compares them with what a table of paths returns. The redirect and listing tests compare the
 * router's answers directly.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "http/router.hpp"

namespace brimvale::http {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// Routes are told apart by the address of the handler the router stored, so the handlers
// themselves never need to run.
Handler noop() {
    return [](Context&) -> asio::awaitable<void> { co_return; };
}

class RouterTest : public ::testing::Test {
protected:
    // The order of these calls matters: the listing test expects particular routes at positions 0,
    // 2 and 8. "/slash/" is the one pattern registered with a trailing slash, which lets the
    // redirect test go in the adding direction too.
    void SetUp() override {
        using bhttp::verb;
        router.add(verb::get, "/api/watchlist/health", noop());
        router.add(verb::get, "/api/watchlist/watchlist", noop());
        router.add(verb::post, "/api/watchlist/watchlist", noop());
        router.add(verb::get, "/api/watchlist/watchlist/:watchlistID", noop());
        router.add(verb::get, "/api/watchlist/entry/:watchlistID/:watchlistEntryID", noop());
        router.add(verb::get, "/api/watchlist/facial/entry/:watchlistID/:watchlistEntryID/:subentry", noop());
        router.add(verb::get, "/api/watchlist/types/special", noop());
        router.add(verb::get, "/api/watchlist/types/:kind", noop());
        router.add(verb::get, "/slash/", noop());
    }

    // Returns null when nothing matches and then leaves params untouched. Results are compared by
    // address across many calls, so no test may add routes after SetUp, as that could move the
    // stored handlers.
    const Handler* handler_of(bhttp::verb method, std::string_view path, Params* params = nullptr) {
        auto m = router.match(method, path);
        if (!m) return nullptr;
        if (params) *params = m->params;
        return m->handler;
    }

    Router router;
};

TEST_F(RouterTest, MatchesStaticAndParameterSegmentsExactly) {
    using bhttp::verb;
    struct Case {
        verb method;
        std::string path;
        // Empty means that no route may match. The "#post" suffix is only a key for this table,
        // needed because GET and POST share the same path.
        std::optional<std::string> pattern;  // the route expected to match
        Params params;
    };
    // Expected parameters are listed in path order, and values must come back character for
    // character: "a b" and "c%d" appear in the result just as they stand in the path.
    const std::vector<Case> cases = {
        {verb::get, "/api/watchlist/health", "/api/watchlist/health", {}},
        {verb::get, "/api/watchlist/watchlist", "/api/watchlist/watchlist", {}},
        {verb::post, "/api/watchlist/watchlist", "/api/watchlist/watchlist#post", {}},
        {verb::get,
         "/api/watchlist/watchlist/42",
         "/api/watchlist/watchlist/:watchlistID",
         {{"watchlistID", "42"}}},
        {verb::get,
         "/api/watchlist/entry/a b/c%d",
         "/api/watchlist/entry/:watchlistID/:watchlistEntryID",
         {{"watchlistID", "a b"}, {"watchlistEntryID", "c%d"}}},
        {verb::get,
         "/api/watchlist/facial/entry/w/e/3",
         "/api/watchlist/facial/entry/:watchlistID/:watchlistEntryID/:subentry",
         {{"watchlistID", "w"}, {"watchlistEntryID", "e"}, {"subentry", "3"}}},
        // a static segment wins over a parameter in the same place
        {verb::get, "/api/watchlist/types/special", "/api/watchlist/types/special", {}},
        {verb::get, "/api/watchlist/types/other", "/api/watchlist/types/:kind", {{"kind", "other"}}},
        // case-sensitive
        {verb::get, "/api/watchlist/Health", std::nullopt, {}},
        {verb::get, "/API/watchlist/health", std::nullopt, {}},
        // other method, trailing slash, extra or missing segments, empty parameter
        {verb::put, "/api/watchlist/health", std::nullopt, {}},
        {verb::get, "/api/watchlist/health/", std::nullopt, {}},
        {verb::get, "/api/watchlist/health/x", std::nullopt, {}},
        {verb::get, "/api/watchlist", std::nullopt, {}},
        {verb::get, "/api/watchlist/watchlist/", std::nullopt, {}},
        {verb::get, "/api/watchlist/entry//e", std::nullopt, {}},
        {verb::get, "/api/watchlist/entry/w/e/x", std::nullopt, {}},
        {verb::get, "api/watchlist/health", std::nullopt, {}},
        {verb::get, "", std::nullopt, {}},
        {verb::get, "/slash/", "/slash/", {}},
        {verb::get, "/slash", std::nullopt, {}},
    };

    // Map each pattern (plus "#post") to the handler that registration stored.
    std::map<std::string, const Handler*> by_pattern;
    by_pattern["/api/watchlist/health"] = handler_of(verb::get, "/api/watchlist/health");
    by_pattern["/api/watchlist/watchlist"] = handler_of(verb::get, "/api/watchlist/watchlist");
    by_pattern["/api/watchlist/watchlist#post"] = handler_of(verb::post, "/api/watchlist/watchlist");
    // Parameter routes are looked up with filler values that differ from those in the table, so
    // "/watchlist/x" here and "/watchlist/42" there must lead to the same handler.
    by_pattern["/api/watchlist/watchlist/:watchlistID"] = handler_of(verb::get, "/api/watchlist/watchlist/x");
    by_pattern["/api/watchlist/entry/:watchlistID/:watchlistEntryID"] =
        handler_of(verb::get, "/api/watchlist/entry/x/y");
    by_pattern["/api/watchlist/facial/entry/:watchlistID/:watchlistEntryID/:subentry"] =
        handler_of(verb::get, "/api/watchlist/facial/entry/x/y/z");
    by_pattern["/api/watchlist/types/special"] = handler_of(verb::get, "/api/watchlist/types/special");
    // The filler must be something other than "special", which would select the static route
    // instead.
    by_pattern["/api/watchlist/types/:kind"] = handler_of(verb::get, "/api/watchlist/types/k");
    by_pattern["/slash/"] = handler_of(verb::get, "/slash/");
    // Every route must be a distinct handler for the table to mean anything.
    std::set<const Handler*> distinct;
    for (auto& [pattern, h] : by_pattern) {
        ASSERT_NE(h, nullptr) << pattern;
        distinct.insert(h);
    }
    // If two patterns led to one handler the set would be smaller than the map, and a wrong match
    // below could pass unnoticed, so the test stops here.
    ASSERT_EQ(distinct.size(), by_pattern.size());

    for (const auto& c : cases) {
        // Declared inside the loop so that each case starts empty, since a failed lookup does not
        // clear it.
        Params params;
        const Handler* h = handler_of(c.method, c.path, &params);
        // Cases without a pattern must leave the loop body here, because the optional is
        // dereferenced below.
        if (!c.pattern) {
            EXPECT_EQ(h, nullptr) << c.path;
            continue;
        }
        // Using at rather than the index operator makes a mistyped pattern throw instead of
        // quietly inserting a null handler to compare against.
        EXPECT_EQ(h, by_pattern.at(*c.pattern)) << c.path;
        EXPECT_EQ(params, c.params) << c.path;
    }
}

TEST_F(RouterTest, RedirectsOnlyForATrailingSlashDifferenceOfTheSameMethod) {
    using bhttp::verb;
    struct Case {
        verb method;
        std::string path;
        // Empty means no redirect is offered.
        std::optional<std::string> to;
    };
    // The target is the requested path with one slash removed or added, not the pattern:
    // ".../watchlist/7/" leads to ".../watchlist/7" with the 7 kept. With two slashes, dropping
    // one still leaves ".../watchlist/", whose last segment is empty and so matches no parameter.
    const std::vector<Case> cases = {
        {verb::get, "/api/watchlist/watchlist/", "/api/watchlist/watchlist"},
        {verb::post, "/api/watchlist/watchlist/", "/api/watchlist/watchlist"},
        {verb::get, "/api/watchlist/watchlist/7/", "/api/watchlist/watchlist/7"},
        {verb::get, "/slash", "/slash/"},
        {verb::put, "/api/watchlist/watchlist/", std::nullopt},  // no PUT route there
        {verb::get, "/api/watchlist/nothing/", std::nullopt},
        {verb::get, "/api/watchlist/watchlist//", std::nullopt},  // two slashes are more than a slash
        {verb::get, "/", std::nullopt},
        {verb::get, "", std::nullopt},
    };
    // Comparing the optionals directly checks both whether there is a redirect and where it leads.
    for (const auto& c : cases) EXPECT_EQ(router.redirect(c.method, c.path), c.to) << c.path;
}

TEST_F(RouterTest, ListsRoutesInRegistrationOrder) {
    auto routes = router.routes();
    // Must be fatal, because the lines below index up to 8 and a shorter list would be read out of
    // bounds.
    ASSERT_EQ(routes.size(), 9u);
    EXPECT_EQ(routes[0], "GET /api/watchlist/health");
    // GET and POST on one path are separate entries, so the POST registered third sits at index 2,
    // right after its GET counterpart.
    EXPECT_EQ(routes[2], "POST /api/watchlist/watchlist");
    EXPECT_EQ(routes[8], "GET /slash/");
}

}  // namespace
}  // namespace brimvale::http
