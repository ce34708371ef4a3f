// Validation of records by the rules of their member tags.
//
// ValidateRecord is the body of every generated Validate(): it collects, in
// one request::ErrInvalidParams whose context is the record's name, first
// for each member in declaration order a missing required member
// (`required:"true"`) and a set member below its minimum (`min`: the length
// of a text, list or map, the value of a number), then, again in order, the
// violations of each set nested record and of each set element of a list of
// records whose type validates, added under the member's name ("Grants[2]"
// for a list element). It returns the collection when it holds a violation,
// else null.
//
// Thread-safety: reentrant; the record must not change during the call.
#pragma once

#include <memory>

#include "zarqsdk/base/errors/error_base.h"

namespace zarq::shape {
class Record;
}

namespace zarq::protocol {

zarq::base::Error ValidateRecord(const shape::Record& record);

}  // namespace zarq::protocol
