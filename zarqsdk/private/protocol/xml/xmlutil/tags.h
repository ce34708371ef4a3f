// The tag chain of the XML walkers (internal to the package): a member's own
// tags, then (for a structure) the tags of the record's marker, so that the
// member's keys are found before the record's.
#pragma once

#include <string_view>

#include "zarqsdk/zarq/shape/shape.h"

namespace zarq::protocol::xml::xmlutil {

struct TagChain {
  shape::Tags first;
  shape::Tags second;
  // A locationName that stands between the two (a body member's own name).
  std::string_view location_name;

  // The value of the first pair with `key`, looking through the layers in
  // order; "" when no layer has it.
  std::string_view Get(std::string_view key) const {
    for (const shape::Tag& t : first.pairs()) {
      if (t.key == key) return t.value;
    }
    if (!location_name.empty() && key == shape::tag::kLocationName) return location_name;
    for (const shape::Tag& t : second.pairs()) {
      if (t.key == key) return t.value;
    }
    return {};
  }
  bool IsSet(std::string_view key) const { return !Get(key).empty(); }
};

}  // namespace zarq::protocol::xml::xmlutil
