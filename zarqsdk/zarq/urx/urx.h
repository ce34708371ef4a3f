// Resource names: "urx:PARTITION:SERVICE:REGION:ACCOUNT:RESOURCE".
//
// Thread-safety: plain values.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "zarqsdk/base/errors/error.h"

namespace zarq::urx {

struct URX {
  std::string Partition;
  std::string Service;
  std::string Region;
  std::string AccountID;
  std::string Resource;

  std::string String() const;
};

// Parses a resource name; plain errors "urx: invalid prefix" and
// "urx: not enough sections".
std::expected<URX, zarq::base::Error> Parse(std::string_view s);

// At least 4 characters, the prefix "urx:" and at least five ":".
bool IsURX(std::string_view s);

}  // namespace zarq::urx
