// The REST binding: the members of an input record travel in the request
// path, the query string and headers, or as the whole body; the answer's
// headers and status code fill an output record.
//
// Build binds the input record (Params) by its members' `location` tags:
//   "uri"          a path label "{Name}" of the operation's path template, or
//                  a greedy label "{Name+}" whose value keeps its "/";
//   "querystring"  a query key (lists and maps add one pair per value);
//   "header"       one header; "headers" a map sent as one header per entry
//                  under the member's locationName as prefix.
// A payload member that is a stream, bytes or a text becomes the body; a
// structure payload is written by REST-JSON or REST-XML, which call Build
// first.
//
// Path labels are escaped, never cleaned: the template's own path is cleaned
// lexically (unless DisableRestProtocolURICleaning), but label values are
// filled in afterwards in one pass, so an object key such as "a/../b" or
// "x//y" addresses exactly that key, and a value that looks like a label is
// never expanded again. Header names and values with CR, LF or NUL are
// refused before anything is sent.
//
// Errors are coded "SerializationError": "failed to encode REST request"
// (Build) and "failed to decode REST response" (answers).
//
// Thread-safety: the functions keep no state; a request belongs to the thread
// that sends it.
#pragma once

#include <string>
#include <string_view>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/http/http.h"
#include "zarqsdk/zarq/request/request.h"
#include "zarqsdk/zarq/shape/shape.h"

namespace zarq::protocol::rest {

// Binds Params to the HTTP request; a failure becomes the request's error.
void Build(request::Request& r);
// Fills a payload member of Data that is not a structure from the body: a
// byte list or a text receives the whole body, a stream the body itself
// (unread and open).
void Unmarshal(request::Request& r);
// Sets RequestID ("X-Qvon-Requestid", else "X-Qvo-Request-Id") and fills the
// header and status members of Data.
void UnmarshalMeta(request::Request& r);
// Fills the header, header-map and status members of any record from an
// answer. Header-map keys are lower-cased with `lower_case_header_maps`,
// canonical otherwise.
zarq::base::Error UnmarshalResponse(const http::Response& resp, shape::Record& data,
                                    bool lower_case_header_maps);

// Escapes every byte but ASCII letters, digits, "-", ".", "_", "~" (and "/"
// unless `encode_sep`) as "%" and two upper-case hexadecimal digits.
std::string EscapePath(std::string_view path, bool encode_sep);

// "nopayload" when the record's marker says so, else the `type` tag of the
// member the marker's `payload` names (possibly ""), else "".
std::string_view PayloadType(const shape::Record* record);

extern const request::NamedHandler BuildHandler;          // "zarqsdk.rest.Build"
extern const request::NamedHandler UnmarshalHandler;      // "zarqsdk.rest.Unmarshal"
extern const request::NamedHandler UnmarshalMetaHandler;  // "zarqsdk.rest.UnmarshalMeta"

}  // namespace zarq::protocol::rest
