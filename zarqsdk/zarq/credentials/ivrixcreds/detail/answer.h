// What the two role providers share: the credentials of an Ivrix answer as
// a Value, with the provider's expiry set from them.
#pragma once

#include <chrono>

#include "zarqsdk/service/ivrix/records.h"
#include "zarqsdk/zarq/credentials/credentials.h"

namespace zarq::credentials::ivrixcreds::detail {

// Sets `expiry` to the answer's Expiration (the zero time when absent) less
// `window`; absent keys give empty texts.
inline Value FromAnswer(const service::ivrix::Credentials& c, Expiry& expiry,
                        std::chrono::nanoseconds window, const char* provider_name) {
  expiry.SetExpiration(
      c.Expiration ? c.Expiration->ToTimePoint() : std::chrono::system_clock::time_point{}, window);
  return Value{.AccessKeyID = c.AccessKeyId.value_or(""),
               .SecretAccessKey = c.SecretAccessKey.value_or(""),
               .SessionToken = c.SessionToken.value_or(""),
               .ProviderName = provider_name};
}

}  // namespace zarq::credentials::ivrixcreds::detail
