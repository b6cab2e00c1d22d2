/*
 * Decides from the first argument whether the process runs or exits with a status and a text. With
 * no options defined, each pass of the loop breaks or returns, so a second argument is never
 * looked at.
 */
#include "util/flags.hpp"

#include <string_view>

namespace brimvale::util {

FlagResult parse_flags(int argc, char** argv) {
    const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    const std::string usage = "Usage of " + program + ":\n";

    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i] != nullptr ? argv[i] : "";
        if (arg.size() < 2 || arg[0] != '-') break;
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            if (arg.size() == 2) break;  // "--" ends the options
            dashes = 2;
        }
        // For "--x=1" this leaves "x=1"; a third dash stays in front of the name and is refused
        // below.
        std::string_view name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return {FlagResult::exit, 2, "bad flag syntax: " + std::string(arg) + "\n" + usage};
        }
        // "=" cannot start the name (refused above), so searching from 1 splits off a value.
        if (const auto eq = name.find('=', 1); eq != std::string_view::npos) name = name.substr(0, eq);
        if (name == "h" || name == "help") return {FlagResult::exit, 0, usage};
        // One dash is printed however many were typed: "--port=80" is reported as "-port".
        return {FlagResult::exit, 2, "flag provided but not defined: -" + std::string(name) + "\n" + usage};
    }
    return {FlagResult::run, 0, {}};
}

}  // namespace brimvale::util
