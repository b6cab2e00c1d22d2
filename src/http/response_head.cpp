/*
 * Builds the head by plain appends: existing content of the string stays, so a caller that reuses
 * it must clear it first, and the body is left to the caller.
 */
#include "http/response_head.hpp"

#include <boost/beast/http/status.hpp>

namespace brimvale::http {

namespace bhttp = boost::beast::http;

void append_response_head(std::string& out, const bhttp::response<bhttp::string_body>& res) {
    // The version is a two-digit number: 11 becomes "1.1" and 10 becomes "1.0".
    unsigned version = res.version();
    out.append("HTTP/");
    out.push_back(static_cast<char>('0' + version / 10));
    out.push_back('.');
    out.push_back(static_cast<char>('0' + version % 10));
    out.push_back(' ');
    unsigned code = res.result_int();
    // Fixed at three digits, taken from the left: 404 gives 4, 0, 4.
    char digits[3] = {static_cast<char>('0' + code / 100 % 10), static_cast<char>('0' + code / 10 % 10),
                      static_cast<char>('0' + code % 10)};
    out.append(digits, 3);
    out.push_back(' ');
    auto reason = res.reason();
    if (reason.empty()) reason = bhttp::obsolete_reason(res.result());
    out.append(reason.data(), reason.size());
    out.append("\r\n");
    for (const auto& field : res) {
        auto name = field.name_string();
        auto value = field.value();
        out.append(name.data(), name.size());
        out.append(": ");
        out.append(value.data(), value.size());
        out.append("\r\n");
    }
    out.append("\r\n");
}

}  // namespace brimvale::http
