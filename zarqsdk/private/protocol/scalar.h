// Scalar texts that the REST, XML and Query protocols share: numbers and
// flags written and read the way those wire forms want them, and the names
// of member types in error texts.
//
// Thread-safety: reentrant.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/shape/shape.h"

namespace zarq::protocol {

// "NaN", "Infinity", "-Infinity", else the shortest decimal text that reads
// back as the same double, never with an exponent ("1.5", "100000000").
std::string FormatFloat(double v);

// "1", "t", "T", "TRUE", "true", "True" are true; "0", "f", "F", "FALSE",
// "false", "False" are false; anything else fails.
std::expected<bool, zarq::base::Error> ParseBool(std::string_view text);
// A signed decimal 64-bit integer with an optional leading sign.
std::expected<int64_t, zarq::base::Error> ParseInt64(std::string_view text);
// "NaN", "Infinity", "-Infinity" in any case, else a decimal float text.
std::expected<double, zarq::base::Error> ParseFloat(std::string_view text);

// The wire text of a set scalar: a text as it is, a byte list as standard
// base64, a flag as "true"/"false", an integer in decimal, a float by
// FormatFloat, a time by FormatTime in `time_format`. Nothing for an unset
// value or another kind.
std::optional<std::string> FormatScalar(shape::ConstValue v, std::string_view time_format);

// Reads `text` into a scalar slot by the same rules (base64 for byte lists,
// ParseBool, ParseInt64, ParseFloat, ParseTime in `time_format`). False when
// the slot is not of such a kind (nothing is changed); a text that does not
// read is the error.
std::expected<bool, zarq::base::Error> ParseScalar(shape::Value v, std::string_view text,
                                                   std::string_view time_format);

// The name of a slot type as error texts print it ("%T"): "*string",
// "*int64", "*float64", "*bool", "*time.Time", "[]uint8", "zarq.JSONValue",
// the stream interface ("zarq.ReadSeeker"), "*" and a record's name, "[]" and
// the element's name, "map[string]" and the value's name.
std::string TypeName(const shape::TypeDesc& t);

// The natural text of a value ("%v") in error texts: scalars as their text,
// "<nil>" when unset, composites as the pretty-printer shows them.
std::string ValueText(shape::ConstValue v);

}  // namespace zarq::protocol
