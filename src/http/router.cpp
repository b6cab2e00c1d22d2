/*
 * Keeps routes in a flat list in registration order and searches it linearly. Patterns are split
 * into segments once, when added; match then compares them with the path, picks the most specific
 * candidate and only afterwards extracts parameters. When match finds nothing, redirect can try
 * the same walk with the trailing slash toggled.
 */
#include "http/router.hpp"

#include <algorithm>

namespace brimvale::http {

namespace {

// "/a/:id" gives "a" and ":id", while "/a/" gives "a" and an empty segment, so a trailing slash is
// significant. The result has at least one segment, even for "/".
std::vector<std::string> split_pattern(std::string_view pattern) {
    std::vector<std::string> segments;
    if (!pattern.empty() && pattern.front() == '/') pattern.remove_prefix(1);
    for (;;) {
        auto slash = pattern.find('/');
        segments.emplace_back(pattern.substr(0, slash));
        if (slash == std::string_view::npos) break;
        pattern.remove_prefix(slash + 1);
    }
    return segments;
}

bool is_param(const std::string& segment) { return !segment.empty() && segment.front() == ':'; }

// Walks the path against the segments without allocating unless `params` is given.
bool walk(const std::vector<std::string>& segments, std::string_view path,
          std::vector<std::pair<std::string, std::string>>* params) {
    if (path.empty() || path.front() != '/') return false;
    std::string_view rest = path.substr(1);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        auto slash = rest.find('/');
        auto piece = rest.substr(0, slash);
        const auto& segment = segments[i];
        if (is_param(segment)) {
            // A parameter needs at least one character, so "/a/" does not match "/a/:id".
            if (piece.empty()) return false;
            // Values are appended before the rest of the path is checked, so a failed walk can
            // leave some behind; match passes params only for a route already known to match.
            if (params) params->emplace_back(segment.substr(1), piece);
        } else if (piece != segment) {
            return false;
        }
        bool last = i + 1 == segments.size();
        // The last segment must also use up the path; a further slash means more segments than the
        // pattern has.
        if (last) return slash == std::string_view::npos;
        if (slash == std::string_view::npos) return false;
        rest.remove_prefix(slash + 1);
    }
    return false;
}

// Where two patterns both match, the one with a static segment at the first place they differ wins.
bool more_specific(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // For "/a/new", the pattern "/a/new" beats "/a/:id" at the second segment. Patterns with the
    // same layout tie and yield false, so in match the route registered first stays.
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        bool pa = is_param(a[i]), pb = is_param(b[i]);
        if (pa != pb) return !pa;
    }
    return false;
}

}  // namespace

void Router::add(bhttp::verb method, std::string pattern, Handler handler) {
    // Split before the pattern is moved into the route.
    auto segments = split_pattern(pattern);
    routes_.push_back(Route{method, std::move(pattern), std::move(segments), std::move(handler)});
}

std::optional<Router::Match> Router::match(bhttp::verb method, std::string_view path) const {
    const Route* best = nullptr;
    // A route matches only a path with as many segments as it has: most are passed over unwalked.
    const auto depth = static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
    for (const auto& route : routes_) {
        if (route.method != method || route.segments.size() != depth || !walk(route.segments, path, nullptr))
            continue;
        if (!best || more_specific(route.segments, best->segments)) best = &route;
    }
    if (!best) return std::nullopt;
    Match m;
    // Points into routes_, so a later add may reallocate the vector and leave it dangling.
    m.handler = &best->handler;
    m.index = static_cast<std::size_t>(best - routes_.data());
    walk(best->segments, path, &m.params);
    return m;
}

std::optional<std::string> Router::redirect(bhttp::verb method, std::string_view path) const {
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::string candidate;
    // "/a/" is tried as "/a", and "/a" as "/a/". A lone "/" takes the other branch, since
    // stripping it would leave an empty path.
    if (path.size() > 1 && path.back() == '/') {
        candidate.assign(path.substr(0, path.size() - 1));
    } else {
        candidate.reserve(path.size() + 1);
        candidate.assign(path);
        candidate.push_back('/');
    }
    for (const auto& route : routes_)
        if (route.method == method && walk(route.segments, candidate, nullptr)) return candidate;
    return std::nullopt;
}

// The position of a line equals Match::index, which RequestMetrics relies on for its slots.
std::vector<std::string> Router::routes() const {
    std::vector<std::string> out;
    out.reserve(routes_.size());
    for (const auto& route : routes_) {
        std::string line(bhttp::to_string(route.method));
        line += ' ';
        line += route.pattern;
        out.push_back(std::move(line));
    }
    return out;
}

}  // namespace brimvale::http
