// The keys of one profile of the shared credentials file.
//
// Thread-safety: called by its Credentials cache under the cache's lock; do
// not share one provider between caches.
#pragma once

#include <string>

#include "zarqsdk/zarq/credentials/credentials.h"

namespace zarq::credentials {

class SharedCredentialsProvider final : public Provider {
 public:
  SharedCredentialsProvider() = default;
  SharedCredentialsProvider(std::string filename, std::string profile)
      : Filename(std::move(filename)), Profile(std::move(profile)) {}

  // Reads the profile's zarq_access_key_id, zarq_secret_access_key and
  // zarq_session_token (a file unchanged since a session read it is not read
  // again). An empty Filename means $ZARQ_SHARED_CREDENTIALS_FILE,
  // else ~/.zarq/credentials; an empty Profile means $ZARQ_PROFILE, else
  // "default". The settled names are stored back.
  zarq::base::WithError<Value> Retrieve() override;
  bool IsExpired() override { return !retrieved_; }

  std::string Filename;
  std::string Profile;

 private:
  bool retrieved_ = false;
};

// A cache over a SharedCredentialsProvider.
std::shared_ptr<Credentials> NewSharedCredentials(std::string filename, std::string profile);

// "UserHomeNotFound: user home directory not found." (shared value).
const zarq::base::Error& ErrSharedCredentialsHomeNotFound();

}  // namespace zarq::credentials
