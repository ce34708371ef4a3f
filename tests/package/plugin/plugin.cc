// A plugin that stores an object in a Kvarn bucket and lists the bucket,
// through a session and a client of the SDK it links. Its one entry point:
//
//   int kvarn_plugin_put_list(endpoint, bucket, key, body, line, error)
//
// calls `line` with "key size" for each object listed, `error` with the
// text of a failure; returns 0, or 1 on a failure.
#include <memory>
#include <string>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/service/kvarn/client.h"
#include "zarqsdk/zarq/config.h"
#include "zarqsdk/zarq/io.h"
#include "zarqsdk/zarq/session/session.h"

namespace kvarn = zarq::service::kvarn;

extern "C" __attribute__((visibility("default"))) int kvarn_plugin_put_list(
    const char* endpoint, const char* bucket, const char* key, const char* body,
    void (*line)(const char*), void (*error)(const char*)) {
  auto fail = [&](const std::string& what, const zarq::base::Error& err) {
    error((what + ": " + zarq::base::ErrorText(err)).c_str());
    return 1;
  };
  zarq::Config cfg;
  cfg.WithEndpoint(endpoint).WithKvarnForcePathStyle(true);
  auto session = zarq::session::NewSession({&cfg});
  if (!session) return fail("session", session.error());
  std::shared_ptr<kvarn::Kvarn> client = kvarn::New(**session);

  auto put = std::make_shared<kvarn::PutObjectInput>();
  put->SetBucket(bucket);
  put->SetKey(key);
  put->SetBody(std::make_shared<zarq::BytesReader>(body));
  if (auto put_out = client->PutObject(put); put_out.err) return fail("put", put_out.err);

  auto list = std::make_shared<kvarn::ListObjectsV2Input>();
  list->SetBucket(bucket);
  auto listed = client->ListObjectsV2(list);
  if (listed.err) return fail("list", listed.err);
  if (listed.value->Contents) {
    for (const auto& object : *listed.value->Contents) {
      line((object->Key.value_or("") + " " + std::to_string(object->Size.value_or(0))).c_str());
    }
  }
  return 0;
}
