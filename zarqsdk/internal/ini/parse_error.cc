/*
 * Builds the error text from code and message, without file or line.
 */
#include "zarqsdk/internal/ini/parse_error.h"

namespace zarq::internal::ini {

std::string ParseError::Error() const { return zarq::base::Sprintf("%s: %s", Code(), msg_); }

}  // namespace zarq::internal::ini
