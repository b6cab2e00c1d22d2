#pragma once
// The access log line and the fault report, as pure formatters, plus the client address rule.

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <chrono>
#include <ctime>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::http {

namespace bhttp = boost::beast::http;

struct AccessRecord {
    std::tm local_time{};  // when the line is written
    int status = 0;
    std::chrono::nanoseconds elapsed{};
    std::string_view client;
    std::string_view method;
    std::string_view path;   // decoded
    std::string_view query;  // raw; printed after "?" when not empty
    const std::vector<std::string>* errors = nullptr;
};

// `[BRV] 2024/05/01 - 10:00:00 | 200 |     1.234567ms |       127.0.0.1 | GET     "/x?y=1"\n`
// followed by "Error #01: ...\n" per recorded error. With `colour`, the status and the method are
// wrapped in terminal colour codes.
std::string format_access_line(const AccessRecord& record, bool colour);

// "500ns", "12.3µs", "1.234567ms", "2.5s", "1m30s", "1h0m5.5s"; above one minute truncated to whole
// seconds.
std::string format_elapsed(std::chrono::nanoseconds elapsed);

// Double-quoted with backslash escapes: quote and backslash, \a \b \f \n \r \t \v, \xNN for other
// control bytes and bytes that are not UTF-8, \uXXXX for invisible and format characters; other
// characters as they are.
std::string quote_text(std::string_view text);

// The left-most address of X-Forwarded-For when every comma-separated entry of it is an IP
// address, else X-Real-IP by the same rule, else `peer`.
std::string client_address(const bhttp::fields& headers, std::string_view peer);

// The report written to standard error when the fault guard catches an exception: time, request
// line, headers (values of Authorization, Cookie and X-session replaced by "*"), the fault.
std::string format_fault_report(const std::tm& local_time, const bhttp::request_header<>& request,
                                std::string_view fault);

// An exception as "type: what" with the type demangled ("std::runtime_error: disk full"), or
// "unknown exception" for one that is not a std::exception.
std::string describe_exception(std::exception_ptr e);

// `[BRV] 2024/05/01 - 10:00:00 metrics connection ended by a fault: std::runtime_error: …\n`:
// the line on the fault log for a coroutine of `what` ended by an exception outside any request
// ("… ended by an unknown fault" for one that is not a std::exception).
std::string format_ended_by_fault(const std::tm& local_time, std::string_view what, std::exception_ptr e);

// The local time now, cached per thread for the current second.
std::tm local_now();

// Whether a terminal on standard output should get colours: it is a terminal and TERM is not "dumb".
bool colour_terminal(bool is_terminal);

}  // namespace brimvale::http
