#include "zarqsdk/internal/ini/parse_error.h"

namespace zarq::internal::ini {

std::string ParseError::Message() const {
  if (line_ <= 0) return msg_;
  std::string out = zarq::base::Sprintf("%s (line %d", msg_, line_);
  if (!file_.empty()) out += " of " + file_;
  out += ')';
  return out;
}

std::string ParseError::Error() const { return zarq::base::Sprintf("%s: %s", Code(), Message()); }

}  // namespace zarq::internal::ini
