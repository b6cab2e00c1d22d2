// The framing guard against the header parser it protects.
// fuzz-sources: src/http/framing.cpp src/http/url.cpp
// fuzz-libs: -lboost_url
//
// Input: a request head (and possibly more). Whenever the parser takes the head and the guard
// lets it through, the guard's verdict must leave exactly one reading of the body length, and it
// must be the parser's: chunked only when a Transfer-Encoding was sent (and never in HTTP/1.0), a
// Content-Length only without Transfer-Encoding and with every length value equal.

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "http/framing.hpp"

namespace bhttp = boost::beast::http;
using brimvale::http::check_framing;
using brimvale::http::Framing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bhttp::request_parser<bhttp::empty_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    try {
        parser.put(boost::asio::buffer(data, size), ec);
    } catch (const std::length_error&) {
        return 0;  // a field beyond the parser's storage; the server refuses it before the guard
    }
    if (ec || !parser.is_header_done()) return 0;

    const auto& fields = parser.get();
    auto verdict = check_framing(parser.get().version(), fields);
    bool has_te = fields.count(bhttp::field::transfer_encoding) > 0;
    bool has_cl = fields.count(bhttp::field::content_length) > 0;
    if (verdict.verdict != Framing::ok) {
        if (verdict.reason.empty()) std::abort();
        return 0;
    }
    if (has_te && has_cl) std::abort();
    if (has_te && parser.get().version() < 11) std::abort();
    if (parser.chunked() != has_te) std::abort();
    if (parser.content_length().has_value() != has_cl) std::abort();
    if (!has_te && !has_cl && !parser.is_done()) std::abort();  // no body at all
    return 0;
}
