// The published API description (docs/openapi.yaml) and the README's table of routes must say
// what the route table says: a route added to one and forgotten in another, or a level changed
// in the table and not in the README, fails here.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "service/service.hpp"
#include "util/logging.hpp"

namespace {

// "METHOD /path/:name" for every operation under `paths:`. The description is written in block
// style (paths two blanks deep, methods four), which this reader relies on; a description in
// another layout yields no routes and fails the comparison rather than passing it.
std::set<std::string> described_routes(const std::string& file) {
    std::ifstream in(file);
    EXPECT_TRUE(in) << "cannot read " << file;
    static const std::regex path_line(R"(^  (/[^:\s]*):\s*$)");
    static const std::regex method_line(R"(^    (get|put|post|delete|patch|head|options|trace):\s*$)");
    static const std::regex template_param(R"(\{([^}/]+)\})");
    std::set<std::string> out;
    std::string line, path;
    bool in_paths = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] != ' ' && line[0] != '#') {
            in_paths = line.rfind("paths:", 0) == 0;
            path.clear();
            continue;
        }
        if (!in_paths) continue;
        std::smatch m;
        if (std::regex_match(line, m, path_line)) {
            path = std::regex_replace(m[1].str(), template_param, ":$1");
        } else if (!path.empty() && std::regex_match(line, m, method_line)) {
            std::string method = m[1].str();
            std::transform(method.begin(), method.end(), method.begin(), ::toupper);
            out.insert(method + " " + path);
        }
    }
    return out;
}

std::string listed(const std::vector<std::string>& names) {
    std::string s;
    for (const auto& n : names) s += "\n  " + n;
    return s.empty() ? " none" : s;
}

TEST(ServiceRoutes, ApiDescriptionNamesExactlyTheRoutesOfTheRouter) {
    brimvale::util::Logger logger = brimvale::util::NewLogger();
    const brimvale::config::Config cfg{};
    brimvale::service::Service svc(cfg, brimvale::config::Globals{}, logger);
    const std::vector<std::string> registered = svc.setHandlers().routes();
    ASSERT_FALSE(registered.empty());
    const std::set<std::string> served(registered.begin(), registered.end());
    EXPECT_EQ(served.size(), registered.size()) << "a route is registered twice";

    const std::set<std::string> described = described_routes(BRIMVALE_SOURCE_DIR "/docs/openapi.yaml");

    std::vector<std::string> undocumented, unknown;
    std::set_difference(served.begin(), served.end(), described.begin(), described.end(),
                        std::back_inserter(undocumented));
    std::set_difference(described.begin(), described.end(), served.begin(), served.end(),
                        std::back_inserter(unknown));
    EXPECT_TRUE(undocumented.empty()) << "served but not in docs/openapi.yaml:" << listed(undocumented);
    EXPECT_TRUE(unknown.empty()) << "in docs/openapi.yaml but not served:" << listed(unknown);
}

// The README's API table: the block of lines from its header row to the first line that is not a
// table row.
std::string readme_api_table(const std::string& file) {
    std::ifstream in(file);
    EXPECT_TRUE(in) << "cannot read " << file;
    std::string line, out;
    bool inside = false;
    while (std::getline(in, line)) {
        if (!inside && line.rfind("| Method | Path | Level |", 0) == 0) inside = true;
        if (!inside) continue;
        if (line.empty() || line[0] != '|') break;
        out += line + "\n";
    }
    return out;
}

TEST(ServiceRoutes, ReadmeTableStatesWhoMayCallEachRouteAsTheRouteTableDoes) {
    const std::string table = brimvale::service::Service::apiTable();
    // The rules are there to read: the levels, the empty list below them, the watchlist check.
    EXPECT_NE(table.find("| GET | `/entry/:watchlistID` | 1 (level 0 gets an empty list) | 3 |"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("| POST | `/watchlist` | 2 |  |"), std::string::npos) << table;
    EXPECT_EQ(readme_api_table(BRIMVALE_SOURCE_DIR "/README.md"), table);
}

}  // namespace
