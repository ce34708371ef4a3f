// UnmarshalJson: JSON text into a caller's record, failures as catalogue
// errors. Kept apart from errors.h so that only readers of JSON include the
// binding templates.
#pragma once

#include <string>

#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/log/logger.h"
#include "zarqsdk/base/json/binding.h"

namespace baxtrel::errors {

// Decodes `data` into `target`. Absent data or target give
// JsonUnmarshalFailed; malformed text JsonValidationFailed with an
// UnMarshalingError; a value of the wrong type JsonValidationFailed with an
// UnMarshalingTypeError. The target may be partly filled on failure.
template <class T>
zarq::base::Error UnmarshalJson(const std::string* data, T* target) {
  log::Debugf("Unmarshalling json data");
  if (data == nullptr)
    return JsonUnmarshalFailed()->SetSubError(zarq::base::NewError("nil json data"));
  if (target == nullptr)
    return JsonUnmarshalFailed()->SetSubError(zarq::base::NewError("nil data struct"));
  zarq::base::Error err = zarq::base::json::Unmarshal(*data, *target);
  if (!err) return nullptr;
  log::Errorf("Error unmarshalling json: %v", err);
  if (zarq::base::As<zarq::base::json::UnmarshalTypeError>(err)) {
    return JsonValidationFailed()->SetSubError(UnMarshalingTypeError(err));
  }
  return JsonValidationFailed()->SetSubError(UnMarshalingError(err));
}

}  // namespace baxtrel::errors
