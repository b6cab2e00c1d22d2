#pragma once
// The status line and header block of a response, written straight into a string: the same bytes
// the library's serializer produces, for a fraction of its work on every response.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>

namespace brimvale::http {

// Appends "HTTP/1.x CODE REASON\r\n", every field as "Name: value\r\n" in order, then "\r\n".
void append_response_head(std::string& out,
                          const boost::beast::http::response<boost::beast::http::string_body>& res);

}  // namespace brimvale::http
