#include "zarqsdk/base/errors/errno_text.h"

#include <cstring>

namespace zarq::base {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // Lower the first letter of a word, not of an abbreviation ("RPC ...").
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace zarq::base
