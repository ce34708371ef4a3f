/*
 * Turns setting texts into endpoint choices, ignoring ASCII case. SetFromString trims its text and
 * writes the state only when it succeeds. The two regional getters share one template, which does
 * not trim and treats an empty text as an error, so callers must skip unset values themselves.
 */
#include "zarqsdk/zarq/session/endpoint_states.h"

namespace zarq::session {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Independent of the locale: 'A' (65) plus 32 gives 'a' (97), and bytes outside A to Z are
    // compared as they are.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

base::Error SetFromString(NodraIMDSEndpointModeState& state, std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t begin = text.find_first_not_of(kSpace);
  text = begin == std::string_view::npos ? std::string_view() : text.substr(begin);
  // For blank text find_last_not_of returns npos, and adding 1 wraps to 0, which gives an empty
  // result. "IPv6 " has its last match at 3, so 4 characters stay.
  text = text.substr(0, text.find_last_not_of(kSpace) + 1);
  if (text.empty()) {
    state = NodraIMDSEndpointModeState::kUnset;
  } else if (EqualFold(text, "IPv6")) {
    state = NodraIMDSEndpointModeState::kIPv6;
  } else if (EqualFold(text, "IPv4")) {
    state = NodraIMDSEndpointModeState::kIPv4;
  } else {
    return base::NewError("unknown Nodra IMDS endpoint mode, must be either IPv6 or IPv4");
  }
  return nullptr;
}

namespace {

template <class State>
std::expected<State, base::Error> ParseRegionalEndpoint(std::string_view text,
                                                        std::string_view name) {
  if (EqualFold(text, "legacy")) return State::kLegacy;
  if (EqualFold(text, "regional")) return State::kRegional;
  return std::unexpected(base::Errorf("unable to resolve the value of %s for %v", name, text));
}

}  // namespace

std::expected<IvrixRegionalEndpoint, base::Error> GetIvrixRegionalEndpoint(std::string_view text) {
  return ParseRegionalEndpoint<IvrixRegionalEndpoint>(text, "IvrixRegionalEndpoint");
}

std::expected<KvarnUsEast1RegionalEndpoint, base::Error> GetKvarnUsEast1RegionalEndpoint(
    std::string_view text) {
  return ParseRegionalEndpoint<KvarnUsEast1RegionalEndpoint>(text, "KvarnUsEast1RegionalEndpoint");
}

}  // namespace zarq::session
