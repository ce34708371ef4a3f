/*
 * Renders requests and response heads as HTTP/1.1 text in which selected query and header values
 * are replaced by a fixed mask. A request passes through query masking for its first line and the
 * header writer for the rest; a response head needs the header writer alone. Only a request dump
 * can include a body, and reading it replaces the request's reader. A separate lookup turns status
 * codes into reason phrases.
 */
#include <algorithm>

#include "zarqsdk/zarq/http/http.h"

namespace zarq::http {
namespace {

constexpr char kMasked[] = "<masked>";

bool IsSecretQueryKey(const std::string& key) {
  return key == "X-Qvo-Signature" || key == "X-Qvo-Security-Token" || key == "X-Qvo-Credential";
}

// Walks the raw text pair by pair instead of parsing it into a table, so the order, duplicates and
// escapes of the other pairs survive. In "a=1&X-Qvo-Signature=ab" only "ab" is replaced.
std::string MaskedQuery(const std::string& raw) {
  if (raw.empty()) return raw;
  std::string out;
  size_t start = 0;
  // The bound includes raw.size() so that a trailing '&' still yields its empty last part: "a&"
  // stays "a&".
  while (start <= raw.size()) {
    size_t amp = raw.find('&', start);
    std::string part =
        raw.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = part.find('=');
    // The decoded key is compared, so X%2DQvo%2DSignature matches too, yet the original spelling
    // is written. Without '=', eq is npos and the whole part is the key.
    auto key = QueryUnescape(part.substr(0, eq));
    if (key && IsSecretQueryKey(*key)) part = part.substr(0, eq) + "=" + kMasked;
    // For "&a", out is still empty at the second part; start > 0 keeps the separator.
    if (!out.empty() || start > 0) out += '&';
    out += part;
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

// Writes one line per value, in the sorted key order of the map; a key without values writes
// nothing.
void WriteHeaders(std::string& out, const Header& h) {
  for (const auto& [k, vs] : h.map()) {
    const bool secret = IsMaskedHeader(k);
    for (const auto& v : vs) out += k + ": " + (secret ? std::string(kMasked) : v) + "\r\n";
  }
}

}  // namespace

std::expected<std::string, zarq::base::Error> DumpRequest(Request& req, bool body) {
  URL u = req.URL;
  u.RawQuery = MaskedQuery(u.RawQuery);
  std::string method = req.Method.empty() ? "GET" : req.Method;
  std::string out = method + " " + u.RequestURI() + " HTTP/1.1\r\n";
  out += "Host: " + (req.Host.empty() ? req.URL.Host : req.Host) + "\r\n";
  // Edits a copy so the request keeps its own table. Host already has its line above, and the two
  // framing headers are derived again below from the body.
  Header h = req.Header;
  h.Del("Host");
  h.Del("Content-Length");
  h.Del("Transfer-Encoding");
  if (req.Body) {
    // A body with a zero or negative ContentLength is shown as chunked.
    if (req.ContentLength > 0) {
      h.Set("Content-Length", std::to_string(req.ContentLength));
    } else {
      h.Set("Transfer-Encoding", "chunked");
    }
  } else if (method == "POST" || method == "PUT" || method == "PATCH") {
    h.Set("Content-Length", "0");
  }
  WriteHeaders(out, h);
  out += "\r\n";
  if (body && req.Body) {
    auto [data, err] = ReadAll(*req.Body);
    if (err) return std::unexpected(err);
    out += data;
    // ReadAll has drained the old reader, so one over the same bytes takes its place for later use
    // of the request. The move must follow the append to out.
    req.Body = std::make_shared<BytesReader>(std::move(data));
  }
  return out;
}

std::string DumpResponseHead(const Response& resp) {
  std::string out = (resp.Proto.empty() ? "HTTP/1.1" : resp.Proto) + " " + resp.Status + "\r\n";
  WriteHeaders(out, resp.Header);
  out += "\r\n";
  return out;
}

std::string StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    // Unlisted codes, such as 299 or 306, give an empty string.
    default:
      return "";
  }
}

}  // namespace zarq::http
