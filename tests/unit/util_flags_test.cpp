/*
 * Checks how parse_flags turns a command line into a decision to run or to exit, with a status and
 * a text for stderr. Help is the only option accepted, so the first argument that looks like an
 * option ends in an exit: status 0 for help, 2 for an unknown name or bad syntax. A plain word,
 * "-", "--" or an empty argument ahead of it stops the parse and lets the program run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/flags.hpp"

namespace brimvale::util {
namespace {

// Builds an argv as main receives it: the count covers the strings, and a null pointer follows
// them. The pointers lead into args, which must not change size before the call is over.
FlagResult parse(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return parse_flags(static_cast<int>(args.size()), argv.data());
}

struct FlagCase {
    std::vector<std::string> args;
    FlagResult::Action action;
    int status;
    std::string stderr_text;
};

// Holds the program name used in the table's rows, so the two must change together.
const std::string kUsage = "Usage of ./bin/brimvale:\n";

TEST(ParseFlags, Table) {
    // A name ends at the first equals sign, so -x=1=2 is reported as -x. Names are case-sensitive,
    // as -H shows, and -hh is one name rather than two short options.
    const FlagCase cases[] = {
        // nothing to parse, or parsing stops before any option
        {{"./bin/brimvale"}, FlagResult::run, 0, ""},
        {{"./bin/brimvale", "serve", "-x"}, FlagResult::run, 0, ""},
        {{"./bin/brimvale", "-", "-x"}, FlagResult::run, 0, ""},
        {{"./bin/brimvale", "--", "-x"}, FlagResult::run, 0, ""},
        {{"./bin/brimvale", "", "-x"}, FlagResult::run, 0, ""},
        // help in every spelling, with or without a value
        {{"./bin/brimvale", "-h"}, FlagResult::exit, 0, kUsage},
        {{"./bin/brimvale", "--h"}, FlagResult::exit, 0, kUsage},
        {{"./bin/brimvale", "-help"}, FlagResult::exit, 0, kUsage},
        {{"./bin/brimvale", "--help"}, FlagResult::exit, 0, kUsage},
        {{"./bin/brimvale", "-help=yes"}, FlagResult::exit, 0, kUsage},
        {{"./bin/brimvale", "--h="}, FlagResult::exit, 0, kUsage},
        {{"./bin/brimvale", "-h", "-x"}, FlagResult::exit, 0, kUsage},
        // undefined options: the name without dashes and value
        {{"./bin/brimvale", "-x"}, FlagResult::exit, 2, "flag provided but not defined: -x\n" + kUsage},
        {{"./bin/brimvale", "--port=8081"},
         FlagResult::exit,
         2,
         "flag provided but not defined: -port\n" + kUsage},
        {{"./bin/brimvale", "-H"}, FlagResult::exit, 2, "flag provided but not defined: -H\n" + kUsage},
        {{"./bin/brimvale", "-hh"}, FlagResult::exit, 2, "flag provided but not defined: -hh\n" + kUsage},
        {{"./bin/brimvale", "-x=1=2"}, FlagResult::exit, 2, "flag provided but not defined: -x\n" + kUsage},
        // the first option decides, even when a help option follows
        {{"./bin/brimvale", "-v", "-h"}, FlagResult::exit, 2, "flag provided but not defined: -v\n" + kUsage},
        // bad syntax: the argument as given
        {{"./bin/brimvale", "---x"}, FlagResult::exit, 2, "bad flag syntax: ---x\n" + kUsage},
        {{"./bin/brimvale", "-=x"}, FlagResult::exit, 2, "bad flag syntax: -=x\n" + kUsage},
        {{"./bin/brimvale", "--=x"}, FlagResult::exit, 2, "bad flag syntax: --=x\n" + kUsage},
        {{"./bin/brimvale", "---"}, FlagResult::exit, 2, "bad flag syntax: ---\n" + kUsage},
    };
    for (const auto& c : cases) {
        // The brackets keep an empty argument visible in a failure: [./bin/brimvale][][-x].
        std::string joined;
        for (const auto& a : c.args) joined += "[" + a + "]";
        const FlagResult got = parse(c.args);
        EXPECT_EQ(got.action, c.action) << joined;
        EXPECT_EQ(got.status, c.status) << joined;
        EXPECT_EQ(got.stderr_text, c.stderr_text) << joined;
    }
}

// The first argument is copied whole into the usage line, with its directories.
TEST(ParseFlags, UsageNamesTheProgramAsInvoked) {
    EXPECT_EQ(parse({"brimvale", "-h"}).stderr_text, "Usage of brimvale:\n");
    EXPECT_EQ(parse({"/opt/x/brimvale", "-help"}).stderr_text, "Usage of /opt/x/brimvale:\n");
}

}  // namespace
}  // namespace brimvale::util
