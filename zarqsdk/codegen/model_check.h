// Checks generated records against the model they were generated from: the
// same records in the same order, the same members in the same order with
// the model's tags, and the counts the model declares under "expect"
// (records, members and records with Validate). Used by the test programs of
// the generated service packages, so that nothing is dropped silently.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "zarqsdk/zarq/shape/shape.h"

namespace zarq::codegen {

// Every difference found, one text each; empty when the records match.
std::vector<std::string> CheckAgainstModel(const std::string& model_path,
                                           std::span<const shape::RecordDesc* const> records);

}  // namespace zarq::codegen
