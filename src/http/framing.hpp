#pragma once
// The framing guard. Our parser accepts some header combinations that leave the body length
// ambiguous (a Transfer-Encoding beside a Content-Length, codings not ending in chunked, chunked in
// HTTP/1.0, disagreeing lengths); a front proxy may frame such a request differently and let its
// body be read as a second request. Every request is checked right after its header, before
// anything else looks at it. Pure, and free of util/error.hpp so the fuzz target can build it.

#include <boost/beast/http/fields.hpp>
#include <string_view>

namespace brimvale::http {

namespace bhttp = boost::beast::http;

enum class Framing {
    ok,
    bad_request,      // answer 400 and close
    not_implemented,  // an unknown transfer coding: answer 501 and close
};

struct FramingVerdict {
    Framing verdict = Framing::ok;
    std::string_view reason;  // a static text, empty when ok
};

// `version` as the parser reports it: 10 for HTTP/1.0, 11 for HTTP/1.1.
FramingVerdict check_framing(unsigned version, const bhttp::fields& fields);

}  // namespace brimvale::http
