// Typed exception records of the REST-JSON service clients.
//
// An exception record is a service error named after its code
// ("InvalidRequestException"). It is a generated-style record (its JSON
// members are filled by the REST-JSON error reader, keys matched without
// regard to case) and the request failure it stands for: Code is the record's
// name, StatusCode and RequestID come from the reply's status line and
// request-id header (RespMetadata), never from the body. Its printed form is
// the record as the pretty-printer prints it, RespMetadata first as a nested
// block of StatusCode and RequestID.
//
// Each service declares its family of exception records as a template over
// the record's name (Name) and prints them with PrettifyWithMetadata.
//
// Thread-safety: an exception record is filled by the error reader of one
// request and only read afterwards.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "zarqsdk/private/protocol/handlers.h"
#include "zarqsdk/zarq/shape/record.h"
#include "zarqsdk/zarq/zarqutil/prettify.h"

namespace zarq::service::exception {

// A record name as a template argument: Exception<"SlowDownException", ...>.
template <size_t N>
struct Name {
  char text[N]{};
  constexpr Name(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// The printed form of an exception record: the pretty-printed record with
// RespMetadata put in front of its members.
inline std::string PrettifyWithMetadata(const shape::Record& r,
                                        const protocol::ResponseMetadata& meta) {
  std::string body = zarqutil::Prettify(r);  // "{\n" members "\n}" or "{\n\n}"
  std::string out = "{\n  RespMetadata: {\n    StatusCode: " + std::to_string(meta.StatusCode) +
                    ",\n    RequestID: " + base::strfmt::Quote(meta.RequestID) + "\n  }";
  std::string_view members = std::string_view(body).substr(2, body.size() - 4);
  if (!members.empty()) {
    out += ",\n";
    out += members;
  }
  out += "\n}";
  return out;
}

}  // namespace zarq::service::exception
