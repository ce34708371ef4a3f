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
// A service whose records hold only a message declares them as
// MessageException<"Code", "package", "wire name of the message">; others
// write their own template over the record's name (Name) and print with
// PrettifyWithMetadata.
//
// Thread-safety: an exception record is filled by the error reader of one
// request and only read afterwards.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include <optional>

#include "zarqsdk/private/protocol/handlers.h"
#include "zarqsdk/zarq/shape/ops.h"
#include "zarqsdk/zarq/shape/record.h"
#include "zarqsdk/zarq/shape/shape.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"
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
                    ",\n    RequestID: " + zarq::base::strfmt::Quote(meta.RequestID) + "\n  }";
  std::string_view members = std::string_view(body).substr(2, body.size() - 4);
  if (!members.empty()) {
    out += ",\n";
    out += members;
  }
  out += "\n}";
  return out;
}

// An exception record with one member, Message_, read from the JSON member
// kMessageKey; its text is "<code>: <message>".
template <Name kCode, Name kPackage, Name kMessageKey>
class MessageException final : public shape::Record, public zarqerr::RequestFailure {
 public:
  MessageException() = default;
  explicit MessageException(const protocol::ResponseMetadata& meta) : RespMetadata(meta) {}

  protocol::ResponseMetadata RespMetadata;  // not a wire member
  std::optional<std::string> Message_;

  static const shape::RecordDesc kDescriptor;
  const shape::RecordDesc& Descriptor() const override { return kDescriptor; }
  std::string String() const override { return PrettifyWithMetadata(*this, RespMetadata); }

  std::string Code() const override { return std::string(kCode.view()); }
  std::string Message() const override { return Message_.value_or(""); }
  zarq::base::Error OrigErr() const override { return nullptr; }
  std::string Error() const override { return Code() + ": " + Message(); }
  std::string TypeName() const override {
    return "*" + std::string(kPackage.view()) + "." + Code();
  }
  int StatusCode() const override { return RespMetadata.StatusCode; }
  std::string RequestID() const override { return RespMetadata.RequestID; }
};

namespace internal {
inline constexpr shape::Tag kMarkerPairs[] = {{"type", "structure"}};
inline constexpr auto kMarker = shape::EncodeTags<kMarkerPairs>();
template <Name kMessageKey>
inline constexpr shape::Tag kMessagePairs[] = {{"locationName", kMessageKey.view()},
                                               {"type", "string"}};
template <Name kMessageKey>
inline constexpr auto kMessageTags = shape::EncodeTags<kMessagePairs<kMessageKey>>();
template <Name kCode, Name kPackage, Name kMessageKey>
inline constexpr shape::Member kMessageMembers[] = {
    shape::Member::Make("Message_", &shape::kStringType,
                        &shape::SlotOf<&MessageException<kCode, kPackage, kMessageKey>::Message_>,
                        shape::Tags(kMessageTags<kMessageKey>.data())),
};
}  // namespace internal

template <Name kCode, Name kPackage, Name kMessageKey>
constinit const shape::RecordDesc MessageException<kCode, kPackage, kMessageKey>::kDescriptor{
    .name = kCode.view(),
    .tags = shape::Tags(internal::kMarker.data()),
    .members = shape::MemberList::Of<internal::kMessageMembers<kCode, kPackage, kMessageKey>>(),
    .make = &shape::MakeRecord<MessageException<kCode, kPackage, kMessageKey>>,
};

}  // namespace zarq::service::exception
