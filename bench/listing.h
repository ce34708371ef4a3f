// The listing the Kvarn benches read: small objects named like the
// program's uploads, put into a bucket from a few threads.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/service/kvarn/client.h"

namespace bench {

// "workspace/apps/app-0042/ContainerFiles.zip"
inline std::string ListingKey(int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "workspace/apps/app-%04d/ContainerFiles.zip", i);
  return buf;
}

// Puts `keys` objects of 100-149 bytes into `bucket`, which exists; the
// first failure, or null.
inline zarq::base::Error PutListing(zarq::service::kvarn::Kvarn& client, const std::string& bucket,
                                    int keys) {
  namespace kvarn = zarq::service::kvarn;
  std::mutex mu;
  zarq::base::Error first;
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < 8; ++t) {
      workers.emplace_back([&, t] {
        for (int i = t; i < keys; i += 8) {
          auto put = std::make_shared<kvarn::PutObjectInput>();
          put->Bucket = bucket;
          put->Key = ListingKey(i);
          put->Body = std::make_shared<zarq::BytesReader>(std::string(100 + i % 50, 'x'));
          if (auto [out, err] = client.PutObject(put); err) {
            std::lock_guard lock(mu);
            if (!first) first = err;
            return;
          }
        }
      });
    }
  }
  return first;
}

}  // namespace bench
