#pragma once
// The response envelope: every answer an endpoint writes is one JSON object with its keys in
// ascending byte order.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace brimvale::service {

using http::Context;

// Error codes and their messages.
extern const std::map<int, std::string> errMessages;

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// Writes `body` as a JSON answer with `status`; when the writer failed (a value that cannot be
// encoded) the answer keeps the status, has an empty body, the chain stops and the encoder's
// error is recorded for the access log. `reserve` is what the answer is expected to take at most:
// a large answer written into room made once is not copied each time its text outgrows it.
void writeJson(Context& c, http::bhttp::status status, const std::function<void(util::json::Writer&)>& body,
               std::size_t reserve = 256);

// {"code":200,"error":""}
void StatusOK(Context& c);
// {"code":200,"data":value,"error":""}
template <class T>
void StatusOK(Context& c, const T& value, std::size_t reserve = 256);
// A free-form map, written alone with its keys in ascending order.
void StatusOKMap(Context& c, const std::map<std::string, std::string>& map);

// {"code":status,"error":reason}; stops the chain.
void errorResponse(Context& c, int status);
void ErrorResponseAuth(Context& c);
void ErrorResponseForbidden(Context& c);
void ErrorResponseNotFound(Context& c);
void ErrorResponseDB(Context& c, const util::Error& err);
void ErrorResponseForm(Context& c, const util::Error& err);
void ErrorResponseParams(Context& c, const util::Error* err, std::initializer_list<std::string_view> names);

// The one map from an error to its answer, by the error's kind: a record not there is 404
// (ErrorResponseNotFound), refused input 400 naming the input (ErrorResponseParams, or
// `subject` when the error names none), a request that could not be processed now 500 with code
// 15050 (ErrorResponseForm), any other failure 500 with code 11031 (ErrorResponseDB). Stops the chain.
void respondError(Context& c, const util::Error& err, std::string_view subject = {});

// The "debug" member: null without an error (or one that is only a kind), else
// {"message":...,"stack":...}.
void errDebug(util::json::Writer& w, const util::Error* err);

// ---- value writers used by StatusOK
template <class T>
concept JsonWritable = requires(util::json::Writer& w, const T& v) {
    write_json(w, v);
};

template <class T>
void writeValue(util::json::Writer& w, const T& v) {
    write_json(w, v);
}
template <class T>
void writeValue(util::json::Writer& w, const std::vector<T>& list) {
    w.begin_array();
    for (const auto& v : list) writeValue(w, v);
    w.end_array();
}

template <class T>
void StatusOK(Context& c, const T& value, std::size_t reserve) {
    writeJson(
        c, http::bhttp::status::ok,
        [&](util::json::Writer& w) {
            w.begin_object();
            w.key("code");
            w.int64(200);
            w.key("data");
            writeValue(w, value);
            w.key("error");
            w.string("");
            w.end_object();
        },
        reserve);
}

}  // namespace brimvale::service
