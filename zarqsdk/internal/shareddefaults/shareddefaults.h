// Default locations of the shared config and credentials files.
//
// Thread-safety: reentrant (reads the environment and the account database).
#pragma once

#include <string>

namespace zarq::internal::shareddefaults {

// The user's home folder ($HOME, else the account record's), or "".
std::string UserHomeDir();
// <home>/.zarq/credentials (the home folder is not checked).
std::string SharedCredentialsFilename();
// <home>/.zarq/config.
std::string SharedConfigFilename();

}  // namespace zarq::internal::shareddefaults
