// The exception records of the single sign-on OIDC service: one per error
// code, each named after its code, with the reply's metadata and the
// service's "error", "error_description" and "message" members. Their text
// is "<code>: <message>", a line feed and the printed record.
//
// Thread-safety: see zarqsdk/service/exception/exception.h.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "zarqsdk/private/protocol/restjson/restjson.h"
#include "zarqsdk/service/exception/exception.h"
#include "zarqsdk/zarq/shape/ops.h"
#include "zarqsdk/zarq/shape/shape.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::service::ssooidc {

// The code is a template argument, so each code yields a distinct type that errors::As can pick
// out. The Record base lets the protocol code fill and print the members through a descriptor; the
// RequestFailure base gives callers code, status and request id without knowing the concrete type.
template <exception::Name kCode>
class Exception final : public shape::Record, public zarqerr::RequestFailure {
 public:
  Exception() = default;
  // Sets the metadata alone; the three texts start out unset.
  explicit Exception(const protocol::ResponseMetadata& meta) : RespMetadata(meta) {}

  // It has no entry in kMembers, so String() must hand it to the printer separately.
  protocol::ResponseMetadata RespMetadata;       // not a JSON member
  // The underscore keeps the member apart from the method Error(); Message_ and Message() are
  // split in the same way.
  std::optional<std::string> Error_;             // "error"
  std::optional<std::string> Error_description;  // "error_description"
  std::optional<std::string> Message_;           // "message"

  static const shape::RecordDesc kDescriptor;
  const shape::RecordDesc& Descriptor() const override { return kDescriptor; }
  std::string String() const override {
    return exception::PrettifyWithMetadata(*this, RespMetadata);
  }

  std::string Code() const override { return std::string(kCode.view()); }
  // An absent message and an empty one look the same here; read Message_ to tell them apart.
  std::string Message() const override { return Message_.value_or(""); }
  // The record is itself the root error and wraps no other.
  zarq::base::Error OrigErr() const override { return nullptr; }
  // Both the line feed and the printed record follow even when the message is empty.
  std::string Error() const override { return Code() + ": " + Message() + "\n" + String(); }
  // For example "*ssooidc.SlowDownException".
  std::string TypeName() const override { return "*ssooidc." + Code(); }
  int StatusCode() const override { return RespMetadata.StatusCode; }
  std::string RequestID() const override { return RespMetadata.RequestID; }
};

namespace internal {
inline constexpr shape::Tag kMarkerPairs[] = {{"type", "structure"}};
// "locationName" is the JSON key, while the name given in kMembers is the one that is printed:
// "error" on the wire, Error_ in the text.
inline constexpr shape::Tag kErrorPairs[] = {{"locationName", "error"}, {"type", "string"}};
inline constexpr shape::Tag kDescriptionPairs[] = {{"locationName", "error_description"},
                                                   {"type", "string"}};
inline constexpr shape::Tag kMessagePairs[] = {{"locationName", "message"}, {"type", "string"}};
// The tags are encoded at compile time and kept in named constants, because shape::Tags is built
// from a pointer to their data, which has to outlive the descriptors.
inline constexpr auto kMarker = shape::EncodeTags<kMarkerPairs>();
inline constexpr auto kErrorTags = shape::EncodeTags<kErrorPairs>();
inline constexpr auto kDescriptionTags = shape::EncodeTags<kDescriptionPairs>();
inline constexpr auto kMessageTags = shape::EncodeTags<kMessagePairs>();
// One table per code, since SlotOf needs a pointer to a member of one concrete Exception type; the
// encoded tags are shared by all codes. It has to follow the class, whose members it names.
template <exception::Name kCode>
inline constexpr shape::Member kMembers[] = {
    shape::Member::Make("Error_", &shape::kStringType, &shape::SlotOf<&Exception<kCode>::Error_>,
                        shape::Tags(kErrorTags.data())),
    shape::Member::Make("Error_description", &shape::kStringType,
                        &shape::SlotOf<&Exception<kCode>::Error_description>,
                        shape::Tags(kDescriptionTags.data())),
    shape::Member::Make("Message_", &shape::kStringType,
                        &shape::SlotOf<&Exception<kCode>::Message_>,
                        shape::Tags(kMessageTags.data())),
};
}  // namespace internal

// Defined outside the class because it needs kMembers, which in turn needs the complete class.
// With constinit the descriptor is ready before any dynamic initialization, so static objects
// elsewhere may use it regardless of start-up order.
template <exception::Name kCode>
constinit const shape::RecordDesc Exception<kCode>::kDescriptor{
    .name = kCode.view(),
    .tags = shape::Tags(internal::kMarker.data()),
    .members = shape::MemberList::Of<internal::kMembers<kCode>>(),
    .make = &shape::MakeRecord<Exception<kCode>>,
};

using AccessDeniedException = Exception<"AccessDeniedException">;
using AuthorizationPendingException = Exception<"AuthorizationPendingException">;
using ExpiredTokenException = Exception<"ExpiredTokenException">;
using InternalServerException = Exception<"InternalServerException">;
using InvalidClientException = Exception<"InvalidClientException">;
using InvalidClientMetadataException = Exception<"InvalidClientMetadataException">;
using InvalidGrantException = Exception<"InvalidGrantException">;
using InvalidRequestException = Exception<"InvalidRequestException">;
using InvalidScopeException = Exception<"InvalidScopeException">;
using SlowDownException = Exception<"SlowDownException">;
using UnauthorizedClientException = Exception<"UnauthorizedClientException">;
using UnsupportedGrantTypeException = Exception<"UnsupportedGrantTypeException">;

// The exception-code table: each code to the constructor of its record.
const std::map<std::string, protocol::restjson::ErrorConstructor>& exceptionFromCode();

}  // namespace zarq::service::ssooidc
