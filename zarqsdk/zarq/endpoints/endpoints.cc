/*
 * Converts endpoint settings to and from text and turns resolver options into the values a lookup
 * works with. Parsers ignore case and report unknown words as errors. Options are applied in order
 * by Options::Set, after which getEndpointVariant condenses the dual-stack and FIPS settings into
 * one set of bits. AddScheme completes a bare host, and the two error types build their messages
 * from the names that were looked up.
 */
#include "zarqsdk/zarq/endpoints/endpoints.h"

#include <re2/re2.h>

#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/base/strings/strings.h"

namespace zarq::endpoints {
namespace {

template <class State>
std::string_view RegionalEndpointText(State v) {
  switch (v) {
    case State::kUnset:
      return "";
    case State::kLegacy:
      return "legacy";
    case State::kRegional:
      return "regional";
  }
  // Reached only by a value outside the enumerators, for example one made by a cast.
  return "unknown";
}

// Does not trim and never returns kUnset, so empty or padded text is an error. `name` is used only
// in the message.
template <class State>
std::expected<State, zarq::base::Error> ParseRegionalEndpoint(std::string_view text,
                                                              std::string_view name) {
  if (zarq::base::strings::EqualFold(text, "legacy")) return State::kLegacy;
  if (zarq::base::strings::EqualFold(text, "regional")) return State::kRegional;
  return std::unexpected(
      zarq::base::Errorf("unable to resolve the value of %s for %v", name, text));
}

// "^([^:]+)://": one or more characters other than a colon, then "://".
const re2::RE2& SchemePattern() {
  static const re2::RE2 schemePattern("^([^:]+)://");
  return schemePattern;
}

std::string KnownSuffix(const std::vector<std::string>& known) {
  return known.empty() ? std::string() : zarq::base::Sprintf(", known: %v", known);
}

}  // namespace

std::string_view String(IvrixRegionalEndpoint v) { return RegionalEndpointText(v); }
std::string_view String(KvarnUsEast1RegionalEndpoint v) { return RegionalEndpointText(v); }

// Blank text resets the state to kUnset; on an error the state keeps its previous value.
zarq::base::Error SetFromString(NodraIMDSEndpointModeState& state, std::string_view text) {
  text = zarq::base::strings::Trim(text);
  if (text.empty()) {
    state = NodraIMDSEndpointModeState::kUnset;
  } else if (zarq::base::strings::EqualFold(text, "IPv6")) {
    state = NodraIMDSEndpointModeState::kIPv6;
  } else if (zarq::base::strings::EqualFold(text, "IPv4")) {
    state = NodraIMDSEndpointModeState::kIPv4;
  } else {
    return zarq::base::NewError("unknown Nodra IMDS endpoint mode, must be either IPv6 or IPv4");
  }
  return nullptr;
}

std::expected<IvrixRegionalEndpoint, zarq::base::Error> GetIvrixRegionalEndpoint(
    std::string_view text) {
  return ParseRegionalEndpoint<IvrixRegionalEndpoint>(text, "IvrixRegionalEndpoint");
}

std::expected<KvarnUsEast1RegionalEndpoint, zarq::base::Error> GetKvarnUsEast1RegionalEndpoint(
    std::string_view text) {
  return ParseRegionalEndpoint<KvarnUsEast1RegionalEndpoint>(text, "KvarnUsEast1RegionalEndpoint");
}

void Options::Set(std::span<const OptionFn> opts) {
  // A later option overwrites what an earlier one set, and empty functions are skipped because
  // calling one would throw.
  for (const OptionFn& fn : opts) {
    if (fn) fn(*this);
  }
}

endpointVariant Options::getEndpointVariant(std::string_view service) const {
  endpointVariant v = 0;
  // UseDualStack counts only while UseDualStackEndpoint is unset, and only for the two services
  // named here: with it on, "kvarn" gets the bit and "web" does not.
  if (UseDualStackEndpoint == DualStackEndpointState::kEnabled ||
      (UseDualStackEndpoint == DualStackEndpointState::kUnset && UseDualStack &&
       (service == "kvarn" || service == "kvarn-control"))) {
    v |= uint64_t{1} << 62;
  }
  if (UseFIPSEndpoint == FIPSEndpointState::kEnabled) v |= uint64_t{1} << 63;
  return v;
}

std::string AddScheme(std::string_view endpoint, bool disable_ssl) {
  if (re2::RE2::PartialMatch(endpoint, SchemePattern())) return std::string(endpoint);
  std::string out = disable_ssl ? "http://" : "https://";
  out += endpoint;
  return out;
}

std::string UnknownServiceError::Error() const {
  return zarqerr::SprintError(
      Code(), Message(),
      zarq::base::Sprintf("partition: %q, service: %q", Partition, Service) + KnownSuffix(Known),
      nullptr);
}

std::string UnknownEndpointError::Error() const {
  return zarqerr::SprintError(
      Code(), Message(),
      zarq::base::Sprintf("partition: %q, service: %q, region: %q", Partition, Service, Region) +
          KnownSuffix(Known),
      nullptr);
}

}  // namespace zarq::endpoints
