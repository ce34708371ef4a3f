// The interface of event records, kept apart from the reader so that the
// generated record headers, which derive from it, stay light.
#pragma once
#include <memory>
#include <string>

#include "zarqsdk/base/errors/error.h"

namespace zarq::protocol {
class PayloadUnmarshaler;
class PayloadMarshaler;
}  // namespace zarq::protocol

namespace zarq::protocol::eventstream {
struct Message;
}

namespace zarq::protocol::eventstream::eventstreamapi {

// An event or exception record of a service; it fills itself from a message.
// Bytes of the message's payload that it keeps beyond the call are copied:
// the reader reuses the payload's storage for the next message.
class Unmarshaler {
 public:
  virtual ~Unmarshaler() = default;
  virtual zarq::base::Error UnmarshalEvent(PayloadUnmarshaler* payload_unmarshaler,
                                           const Message& message) = 0;
  // The record's type name and default text form (for the exception that
  // maps to a record that is not an error): its String where it has one.
  virtual std::string TypeName() const = 0;
  virtual std::string DefaultText() const = 0;
};
using UnmarshalerPtr = std::shared_ptr<Unmarshaler>;

}  // namespace zarq::protocol::eventstream::eventstreamapi
