// Test code only: points every session the profile helpers make at a fake
// cloud on 127.0.0.1 (all hosts connected to its port, plain HTTP), and
// forgets the process-wide session cache, for the lifetime of the object.
#pragma once

#include <optional>
#include <string>

#include "baxtrel/utils/zarqutils/zarqprofile/zarqprofile.h"
#include "zarqsdk/zarq/config.h"
#include "zarqsdk/zarq/http/http.h"

namespace baxtrel::zarqutils::zarqprofile {

class ScopedFakeCloud {
 public:
  // `endpoint` is the fake's "http://127.0.0.1:PORT".
  explicit ScopedFakeCloud(const std::string& endpoint,
                           std::optional<int> max_retries = std::nullopt) {
    zarq::http::ClientOptions o;
    o.ConnectTo = {"::127.0.0.1:" + endpoint.substr(endpoint.rfind(':') + 1)};
    o.ProxyFromEnvironment = false;
    zarq::Config base;
    base.HTTPClient = zarq::http::NewClient(o);
    base.DisableSSL = true;
    if (max_retries) base.MaxRetries = max_retries;
    SetBaseConfigForTesting(&base);
    ResetCacheForTesting();
  }
  ~ScopedFakeCloud() {
    SetBaseConfigForTesting(nullptr);
    ResetCacheForTesting();
  }
  ScopedFakeCloud(const ScopedFakeCloud&) = delete;
  ScopedFakeCloud& operator=(const ScopedFakeCloud&) = delete;
};

}  // namespace baxtrel::zarqutils::zarqprofile
