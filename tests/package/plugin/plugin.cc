// A plugin that stores objects in a Kvarn bucket and lists the bucket,
// through a session and a client of the SDK it links. Its entry points:
//
//   int kvarn_plugin_put_list(endpoint, bucket, key, body, line, error)
//
// calls `line` with "key size" for each object listed, `error` with the
// text of a failure; returns 0, or 1 on a failure.
//
//   int kvarn_plugin_upload(endpoint, bucket, key, body, ctx, error)
//   ReadSeeker* kvarn_plugin_reader(text)
//   Context* kvarn_plugin_context(milliseconds)
//   void kvarn_plugin_release(reader, context)
//
// take and give the SDK's own types, for a caller that links a copy of the
// SDK of its own: the first uploads the caller's body under the caller's
// context, the others make a body and a context for the caller's uploads.
#include <chrono>
#include <memory>
#include <string>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/service/kvarn/client.h"
#include "zarqsdk/service/kvarn/kvarnmanager/upload.h"
#include "zarqsdk/zarq/config.h"
#include "zarqsdk/zarq/context.h"
#include "zarqsdk/zarq/io.h"
#include "zarqsdk/zarq/session/session.h"

namespace kvarn = zarq::service::kvarn;

namespace {

// A client of the object store at `endpoint`, or null after `fail`.
template <class Fail>
std::shared_ptr<kvarn::Kvarn> ClientOf(const char* endpoint, Fail& fail) {
  zarq::Config cfg;
  cfg.WithEndpoint(endpoint).WithKvarnForcePathStyle(true);
  auto session = zarq::session::NewSession({&cfg});
  if (!session) {
    fail("session", session.error());
    return nullptr;
  }
  return kvarn::New(**session);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int kvarn_plugin_put_list(
    const char* endpoint, const char* bucket, const char* key, const char* body,
    void (*line)(const char*), void (*error)(const char*)) {
  auto fail = [&](const std::string& what, const zarq::base::Error& err) {
    error((what + ": " + zarq::base::ErrorText(err)).c_str());
    return 1;
  };
  std::shared_ptr<kvarn::Kvarn> client = ClientOf(endpoint, fail);
  if (!client) return 1;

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

// Uploads `body` (at its start) as `key` with the upload manager, then once
// more as one PutObject of `key` + ".put", both under `ctx`. Returns 0, or
// 1 after `error` was given the failure's text.
extern "C" __attribute__((visibility("default"))) int kvarn_plugin_upload(
    const char* endpoint, const char* bucket, const char* key, zarq::ReadSeeker* body,
    const zarq::Context* ctx, void (*error)(const char*)) {
  auto fail = [&](const std::string& what, const zarq::base::Error& err) {
    error((what + ": " + zarq::base::ErrorText(err)).c_str());
    return 1;
  };
  std::shared_ptr<kvarn::Kvarn> client = ClientOf(endpoint, fail);
  if (!client) return 1;
  // The caller owns the body: it is only lent for the call.
  const std::shared_ptr<zarq::ReadSeeker> lent(std::shared_ptr<zarq::ReadSeeker>(), body);
  auto in = std::make_shared<kvarn::kvarnmanager::UploadInput>();
  in->Bucket = bucket;
  in->Key = key;
  in->Body = lent;
  auto uploaded = kvarn::kvarnmanager::NewUploaderWithClient(client).UploadWithContext(*ctx, in);
  if (!uploaded) return fail("upload", uploaded.error());
  if (auto back = body->Seek(0, zarq::Whence::kStart); !back) return fail("seek", back.error());
  auto put = std::make_shared<kvarn::PutObjectInput>();
  put->SetBucket(bucket);
  put->SetKey(std::string(key) + ".put");
  put->SetBody(lent);
  if (auto put_out = client->PutObjectWithContext(*ctx, put); put_out.err)
    return fail("put", put_out.err);
  return 0;
}

// A body over `text`.
extern "C" __attribute__((visibility("default"))) zarq::ReadSeeker* kvarn_plugin_reader(
    const char* text) {
  return new zarq::BytesReader(text);
}

// A context that ends `milliseconds` from now, or that has ended already
// (0).
extern "C" __attribute__((visibility("default"))) zarq::Context* kvarn_plugin_context(
    long milliseconds) {
  if (milliseconds == 0) {
    auto [ctx, cancel] = zarq::WithCancel(zarq::Background());
    cancel();
    return new zarq::Context(ctx);
  }
  auto [ctx, cancel] =
      zarq::WithTimeout(zarq::Background(), std::chrono::milliseconds(milliseconds));
  return new zarq::Context(ctx);
}

// Gives back what kvarn_plugin_reader and kvarn_plugin_context made (either
// may be null).
extern "C" __attribute__((visibility("default"))) void kvarn_plugin_release(
    zarq::ReadSeeker* reader, zarq::Context* context) {
  delete reader;
  delete context;
}
