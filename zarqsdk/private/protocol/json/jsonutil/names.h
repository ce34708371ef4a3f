// How the JSON codec names values and types in its error texts.
//
// Thread-safety: reentrant.
#pragma once

#include <string>

#include "base/json/json.h"
#include "zarqsdk/zarq/shape/shape.h"

namespace zarq::protocol::json::jsonutil::internal {

// The type name of a slot: "*string", "*int64", "[]uint8", "*time.Time",
// "[]*string", "map[string]*Record", ...
std::string TypeName(const shape::TypeDesc& type);
// The natural text of a slot's value; "<nil>" when unset.
std::string ValueText(shape::ConstValue value);
// A JSON value in a form that shows its kind: "text" (quoted), true,
// json.Number("3"), []interface {}{...}, map[string]interface {}{...}, <nil>.
std::string DetailedText(const base::json::Value& v);
// A JSON value in its natural form: text, 3, true, [a b], map[k:v], <nil>.
std::string NaturalText(const base::json::Value& v);

}  // namespace zarq::protocol::json::jsonutil::internal
