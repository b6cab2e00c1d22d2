#pragma once
// Command-line parsing. The service defines no options, but the arguments still follow the usual
// option rules so that "-h" prints the usage and a mistyped option is refused with status 2.

#include <string>

namespace brimvale::util {

struct FlagResult {
    enum Action { run, exit } action = run;
    int status = 0;           // the exit status when action is exit
    std::string stderr_text;  // what to print on standard error before exiting
};

// Parsing stops at "--" (consumed), at "-" alone and at the first argument not starting with "-";
// the rest is ignored. -h/-help/--h/--help (with or without "=value") ask for the usage: status 0.
// A name starting with "-" or "=" after its dashes is bad syntax; any other option is undefined.
// Both errors print their message and the usage line: status 2.
FlagResult parse_flags(int argc, char** argv);

}  // namespace brimvale::util
