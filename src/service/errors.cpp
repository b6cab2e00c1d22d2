#include "service/errors.hpp"

#include <fmt/format.h>

namespace brimvale::service {

namespace bhttp = http::bhttp;

// codedError looks codes up here with at(), which throws for a missing key, so a new code needs
// its entry before it is used.
const std::map<int, std::string> errMessages = {
    {11030, "Error in critical subsystem, try repeating operation after a minute"},
    {11031, "Error in critical subsystem, contact Hosting Support"},
    {11020, "Session closed, try to login again"},
    {11050, "Insufficient credentials, contact realm administrator"},
    {15050, "Error processing request, try repeating operation after a minute"},
};

void writeJson(Context& c, bhttp::status status, const std::function<void(util::json::Writer&)>& body,
               std::size_t reserve) {
    std::string out;
    out.reserve(reserve);
    util::json::Writer w(out);
    // The callback runs to its end before writeJson returns, so callers may capture their locals
    // by reference.
    body(w);
    // Checked before the text is handed over, so a half-encoded object is never sent.
    if (w.failed()) {
        c.respond(status, kJsonContentType, std::string());
        c.errors.push_back("json: unsupported value: a number that is not finite");
        c.stop();
        return;
    }
    c.respond(status, kJsonContentType, std::move(out));
}

void StatusOK(Context& c) {
    writeJson(c, bhttp::status::ok, [](util::json::Writer& w) {
        w.begin_object();
        w.key("code");
        w.int64(200);
        w.key("error");
        w.string("");
        w.end_object();
    });
}

void StatusOKMap(Context& c, const std::map<std::string, std::string>& map) {
    writeJson(c, bhttp::status::ok, [&](util::json::Writer& w) {
        w.begin_object();
        for (const auto& [k, v] : map) {  // std::map iterates in ascending byte order
            w.key(k);
            w.string(v);
        }
        w.end_object();
    });
}

void errorResponse(Context& c, int status) {
    c.stop();
    const auto st = static_cast<bhttp::status>(status);
    std::string reason(bhttp::obsolete_reason(st));
    // The number goes out twice, as the HTTP status and as "code": 404 gives
    // {"code":404,"error":"Not Found"}.
    writeJson(c, st, [&](util::json::Writer& w) {
        w.begin_object();
        w.key("code");
        w.int64(status);
        w.key("error");
        w.string(reason);
        w.end_object();
    });
}

void ErrorResponseAuth(Context& c) { errorResponse(c, 401); }
void ErrorResponseForbidden(Context& c) { errorResponse(c, 401); }
void ErrorResponseNotFound(Context& c) { errorResponse(c, 404); }

void errDebug(util::json::Writer& w, const util::Error* err) {
    if (!err || (err->message().empty() && !err->has_trace())) {
        w.null();
        return;
    }
    w.begin_object();
    w.key("message");
    w.string(err->message());
    w.key("stack");
    w.string(err->detailed());
    w.end_object();
}

namespace {
// The HTTP status is 500 whatever the code; only the body tells the cases apart, as with 11031
// from ErrorResponseDB and 15050 from ErrorResponseForm.
void codedError(Context& c, int code, const util::Error& err) {
    c.stop();
    writeJson(c, bhttp::status::internal_server_error, [&](util::json::Writer& w) {
        w.begin_object();
        w.key("code");
        w.int64(code);
        w.key("debug");
        errDebug(w, &err);
        w.key("error");
        w.string(errMessages.at(code));
        w.end_object();
    });
}
}  // namespace

void ErrorResponseDB(Context& c, const util::Error& err) { codedError(c, 11031, err); }

void ErrorResponseForm(Context& c, const util::Error& err) { codedError(c, 15050, err); }

// Names are joined by commas without spaces: {"a","b"} ends the text with "a,b". A null err is
// allowed and makes "debug" null.
void ErrorResponseParams(Context& c, const util::Error* err, std::initializer_list<std::string_view> names) {
    c.stop();
    std::string text = "Missing/invalid request params: ";
    bool first = true;
    for (auto n : names) {
        if (!first) text += ',';
        text += n;
        first = false;
    }
    writeJson(c, bhttp::status::bad_request, [&](util::json::Writer& w) {
        w.begin_object();
        w.key("debug");
        errDebug(w, err);
        w.key("error");
        w.string(text);
        w.end_object();
    });
}

void respondError(Context& c, const util::Error& err, std::string_view subject) {
    switch (err.kind()) {
        case util::ErrorKind::notFound:
            ErrorResponseNotFound(c);
            return;
        case util::ErrorKind::badInput:
        case util::ErrorKind::overBound:
            ErrorResponseParams(c, &err, {err.subject().empty() ? subject : std::string_view(err.subject())});
            return;
        case util::ErrorKind::unavailable:
            ErrorResponseForm(c, err);
            return;
        case util::ErrorKind::failure:
            break;
    }
    ErrorResponseDB(c, err);
}

}  // namespace brimvale::service
