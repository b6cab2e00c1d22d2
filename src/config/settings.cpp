#include "config/settings.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace brimvale::config {

namespace {

void append_quoted(std::string& out, std::string_view keyword, std::string_view value) {
    if (!out.empty()) out += ' ';
    out += keyword;
    out += "='";
    for (char c : value) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    out += '\'';
}

}  // namespace

// binary_parameters is not a value of the settings record, so it goes unquoted, like the keyword.
std::string DBConfig::DBURI() const {
    std::string out;
    append_quoted(out, "user", User);
    append_quoted(out, "password", Password);
    append_quoted(out, "dbname", Database);
    append_quoted(out, "host", Host);
    append_quoted(out, "port",
                  Ports.empty() ? fmt::format("{}", Port) : fmt::format("{}", fmt::join(Ports, ",")));
    append_quoted(out, "sslmode", SslMode);
    out += " binary_parameters=yes";
    return out;
}

}  // namespace brimvale::config
