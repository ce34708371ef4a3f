/*
 * Checks an endpoint host and gathers the violations into one error instead of stopping at the
 * first. ValidateEndpointHost splits off the port if there is a colon, checks it, then walks the
 * name label by label and ends with the length limits. Entries are added in that order, which
 * callers see in the error text.
 */
#include "zarqsdk/private/protocol/host.h"

#include <expected>
#include <utility>

#include "zarqsdk/zarq/request/validation.h"

namespace zarq::protocol {
namespace {

// The usual host-and-port split: "host:port" or "[v6 address]:port".
std::expected<std::pair<std::string_view, std::string_view>, std::string> SplitHostPort(
    std::string_view hostport) {
  const auto fail = [&](std::string_view why) {
    return std::unexpected("address " + std::string(hostport) + ": " + std::string(why));
  };
  // The last colon is taken as the separator. Any other colon is then left in the host part:
  // "a:b:c" gives the host "a:b", which is refused below.
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  // A colon was found, so the text is not empty and front() has a character to read.
  if (hostport.front() == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    // The last colon must come right after the bracket. In "[::1]:443" the bracket is at 4 and the
    // colon at 5, so the host is "::1"; "[::1]:4:3" has too many colons, "[::1]x:4" has no port.
    if (end + 1 != colon)
      return fail(hostport[end + 1] == ':' ? "too many colons in address"
                                           : "missing port in address");
    host = hostport.substr(1, end - 1);
    if (hostport.find('[', 1) != std::string_view::npos) return fail("unexpected '[' in address");
    if (hostport.find(']', end + 1) != std::string_view::npos)
      return fail("unexpected ']' in address");
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  }
  return std::pair{host, hostport.substr(colon + 1)};
}

bool IsLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

bool ValidPortNumber(std::string_view port) {
  // Five digits at most keep v at or below 99999, so the sum cannot overflow.
  if (port.empty() || port.size() > 5) return false;
  int v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v <= 65535;
}

bool ValidHostLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  for (char c : label) {
    if (!IsLabelChar(c)) return false;
  }
  return true;
}

zarq::base::Error ValidateEndpointHost(std::string_view operation, std::string_view host) {
  auto invalid = std::make_shared<request::ErrInvalidParams>(std::string(operation));
  std::string_view hostname = host;
  if (host.find(':') != std::string_view::npos) {
    std::string_view port;
    if (auto split = SplitHostPort(host)) {
      hostname = split->first;
      port = split->second;
    } else {
      invalid->Add(request::NewErrParamFormat("endpoint", split.error(), std::string(host)));
      // Name and port are both empty now, so the port check and the minimum length check add their
      // entries too: "a:b:c" is reported three times.
      hostname = {};
    }
    if (!ValidPortNumber(port)) {
      invalid->Add(
          request::NewErrParamFormat("endpoint port number", "[0-65535]", std::string(port)));
    }
  }
  for (size_t start = 0;;) {
    const size_t dot = hostname.find('.', start);
    const std::string_view label =
        hostname.substr(start, dot == std::string_view::npos ? dot : dot - start);
    const bool last = dot == std::string_view::npos;
    // "a..b" gives the labels "a", "" and "b", and the middle one is refused. The empty label
    // after the final dot of "example.test." is the last one and passes; an empty name also passes
    // here and is left to the length check.
    if (!(last && label.empty()) && !ValidHostLabel(label)) {
      invalid->Add(request::NewErrParamFormat("endpoint host label", "[a-zA-Z0-9-]{1,63}",
                                              std::string(label)));
    }
    if (last) break;
    start = dot + 1;
  }
  if (hostname.empty()) invalid->Add(request::NewErrParamMinLen("endpoint host", 1));
  if (hostname.size() > 255)
    invalid->Add(request::NewErrParamMaxLen("endpoint host", 255, std::string(host)));
  if (invalid->Len() == 0) return nullptr;
  return invalid;
}

}  // namespace zarq::protocol
