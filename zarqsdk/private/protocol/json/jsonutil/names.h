// How the JSON codec shows JSON values in its error texts (slot types and
// values print with protocol::TypeName and protocol::ValueText).
//
// Thread-safety: reentrant.
#pragma once

#include <string>

#include "zarqsdk/base/json/json.h"

namespace zarq::protocol::json::jsonutil::internal {

// A JSON value in a form that shows its kind: "text" (quoted), true,
// json.Number("3"), []interface {}{...}, map[string]interface {}{...}, <nil>.
std::string DetailedText(const zarq::base::json::Value& v);
// A JSON value in its natural form: text, 3, true, [a b], map[k:v], <nil>.
std::string NaturalText(const zarq::base::json::Value& v);

}  // namespace zarq::protocol::json::jsonutil::internal
