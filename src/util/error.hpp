#pragma once
// Errors as values: Error (message, context texts, trace and what kind of failure it is), Result
// and Status.

#include <expected>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimvale::util {

// What failed, as the answer to a caller sees it. Set where the error is raised, kept through
// every wrap, and read by the one place that turns an error into an answer.
enum class ErrorKind {
    failure,      // a service the request depends on failed (the database, say)
    notFound,     // the record asked for is not there
    badInput,     // the request itself is malformed; `Error::subject` names what
    overBound,    // the request asks for more than a bound allows; `Error::subject` names what
    unavailable,  // the request could not be processed now (no memory free for it, a file it sent
                  // could not be read back); it may succeed when repeated
};

// An error value: the innermost message, the context texts each layer wrapped it in, and the
// source locations where it was raised and wrapped (the trace). Capturing a location is free;
// a stack walk per error would not be.
class Error {
public:
    Error() = default;
    explicit Error(std::string message, std::source_location where = std::source_location::current());

    // An error without a trace (for example a client library's message passed on as it is).
    static Error plain(std::string message);

    // Adds an outer context text; message() then reads "context: <previous message>".
    Error wrap(std::string context, std::source_location where = std::source_location::current()) &&;
    Error wrap(std::string context, std::source_location where = std::source_location::current()) const&;

    // "outer: inner: innermost".
    std::string message() const;
    // The innermost message alone, without the context texts.
    const std::string& innermost() const noexcept { return inner_; }
    // message() followed by the trace, innermost location first, one per line. Equals message()
    // for an error without a trace.
    std::string detailed() const;
    bool has_trace() const noexcept { return !trace_.empty(); }

    // The same error as another kind, about `subject` (the request input it concerns).
    Error as(ErrorKind k, std::string about = {}) &&;
    ErrorKind kind() const noexcept { return kind_; }
    const std::string& subject() const noexcept { return subject_; }

    // Set by the PostgreSQL layer: the SQLSTATE of a server error, and whether the connection broke.
    std::string sqlstate;
    bool connection_lost = false;

private:
    ErrorKind kind_ = ErrorKind::failure;
    std::string subject_;
    std::string inner_;
    std::vector<std::string> contexts_;        // innermost first
    std::vector<std::source_location> trace_;  // innermost first
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message,
                                   std::source_location where = std::source_location::current()) {
    return std::unexpected<Error>(Error(std::move(message), where));
}
inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// A refused request input with nothing to say beyond its name.
inline Error inputError(ErrorKind kind, std::string subject) { return Error().as(kind, std::move(subject)); }

// A request input that is refused: `subject` names it (as the caller's answer does), `cause` says
// why when there is more to say than its name.
inline std::unexpected<Error> refuse(ErrorKind kind, std::string subject, Error cause) {
    return std::unexpected<Error>(std::move(cause).as(kind, std::move(subject)));
}

}  // namespace brimvale::util
