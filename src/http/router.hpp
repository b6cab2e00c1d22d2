#pragma once
// The router: method and path (static and ":name" segments) to a handler, with trailing-slash
// redirects.

#include <boost/beast/http/verb.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.hpp"

namespace brimvale::http {

// Routes by method and path with static and ":name" segments, matched exactly and case-sensitively
// on the percent-decoded path.
class Router {
public:
    void add(bhttp::verb method, std::string pattern, Handler handler);

    struct Match {
        const Handler* handler = nullptr;
        std::size_t index = 0;  // of the route, in registration order
        std::vector<std::pair<std::string, std::string>> params;
    };
    std::optional<Match> match(bhttp::verb method, std::string_view path) const;

    // When `path` differs from a route of the same method only by a trailing slash, the path to
    // redirect to (without query).
    std::optional<std::string> redirect(bhttp::verb method, std::string_view path) const;

    // "GET /api/watchlist/health" ... in registration order (used by tests and docs checks).
    std::vector<std::string> routes() const;

private:
    struct Route {
        bhttp::verb method;
        std::string pattern;
        std::vector<std::string> segments;
        Handler handler;
    };
    std::vector<Route> routes_;
};

}  // namespace brimvale::http
