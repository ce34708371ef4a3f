// A program that links the SDK and loads a plugin that links a copy of its
// own (kvarn_plugin, loaded with RTLD_LOCAL): each side hands the other a
// body to upload and a context that ends, made by its own copy, and each
// upload must take them as its own.
//
//   sdk_host ENDPOINT BUCKET PLUGIN
//
// Prints one line per case, its name and then "ok" or what went wrong;
// exits 0 when every case is ok, 1 when one is not (3 when the plugin does
// not load). Keys under "held/" are to be held by the store: uploads of
// them are ended by their context's deadline, a second after they begin.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <functional>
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

using Upload = int (*)(const char*, const char*, const char*, zarq::ReadSeeker*,
                       const zarq::Context*, void (*)(const char*));
using MakeReader = zarq::ReadSeeker* (*)(const char*);
using MakeContext = zarq::Context* (*)(long);
using Release = void (*)(zarq::ReadSeeker*, zarq::Context*);

constexpr long kHeldFor = 1000;  // milliseconds a held upload is given

// The text the plugin gave for its last failure.
std::string plugin_error;
void KeepError(const char* text) { plugin_error = text; }

// What a case that expects success reports.
std::string Outcome(const zarq::base::Error& err) {
  return err ? zarq::base::ErrorText(err) : "ok";
}
// What a case that expects the context's end reports. The plugin's
// failures come as text, so the code is read from the text.
std::string CanceledOutcome(const zarq::base::Error& err) {
  const std::string text = err ? zarq::base::ErrorText(err) : "no failure";
  if (text.starts_with("RequestCanceled: request context canceled") ||
      text.starts_with("upload: RequestCanceled: request context canceled")) {
    return "ok";
  }
  return "expected RequestCanceled, got " + text;
}

// Uploads `body` as `key` with this program's upload manager, then as one
// PutObject of `key` + ".put", under `ctx`.
zarq::base::Error HostUpload(const std::shared_ptr<kvarn::Kvarn>& client, const char* bucket,
                             const std::string& key, zarq::ReadSeeker* body,
                             const zarq::Context& ctx) {
  const std::shared_ptr<zarq::ReadSeeker> lent(std::shared_ptr<zarq::ReadSeeker>(), body);
  auto in = std::make_shared<kvarn::kvarnmanager::UploadInput>();
  in->Bucket = bucket;
  in->Key = key;
  in->Body = lent;
  auto uploaded = kvarn::kvarnmanager::NewUploaderWithClient(client).UploadWithContext(ctx, in);
  if (!uploaded) return uploaded.error();
  if (auto back = body->Seek(0, zarq::Whence::kStart); !back) return back.error();
  auto put = std::make_shared<kvarn::PutObjectInput>();
  put->SetBucket(bucket);
  put->SetKey(key + ".put");
  put->SetBody(lent);
  return client->PutObjectWithContext(ctx, put).err;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: sdk_host ENDPOINT BUCKET PLUGIN\n");
    return 2;
  }
  const char* endpoint = argv[1];
  const char* bucket = argv[2];
  void* plugin = dlopen(argv[3], RTLD_NOW | RTLD_LOCAL);
  if (!plugin) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 3;
  }
  auto upload = reinterpret_cast<Upload>(dlsym(plugin, "kvarn_plugin_upload"));
  auto make_reader = reinterpret_cast<MakeReader>(dlsym(plugin, "kvarn_plugin_reader"));
  auto make_context = reinterpret_cast<MakeContext>(dlsym(plugin, "kvarn_plugin_context"));
  auto release = reinterpret_cast<Release>(dlsym(plugin, "kvarn_plugin_release"));
  if (!upload || !make_reader || !make_context || !release) {
    std::fprintf(stderr, "dlsym: %s\n", dlerror());
    return 3;
  }

  zarq::Config cfg;
  cfg.WithEndpoint(endpoint).WithKvarnForcePathStyle(true);
  auto session = zarq::session::NewSession({&cfg});
  if (!session) {
    std::fprintf(stderr, "session: %s\n", zarq::base::ErrorText(session.error()).c_str());
    return 1;
  }
  std::shared_ptr<kvarn::Kvarn> client = kvarn::New(**session);

  int status = 0;
  auto report = [&](const char* name, const std::string& outcome) {
    std::printf("%s: %s\n", name, outcome.c_str());
    if (outcome != "ok") status = 1;
  };
  // The plugin's upload of a body of this program's, under a context of
  // this program's; its failure as an error of this program's.
  auto plugin_upload = [&](const char* key, zarq::ReadSeeker& body, const zarq::Context& ctx) {
    plugin_error.clear();
    if (upload(endpoint, bucket, key, &body, &ctx, KeepError) == 0) return zarq::base::Error();
    return zarq::base::NewError(plugin_error);
  };

  {
    zarq::BytesReader body("a body of the host's");
    report("host body, plugin upload",
           Outcome(plugin_upload("host-body", body, zarq::Background())));
  }
  {
    std::unique_ptr<zarq::ReadSeeker, std::function<void(zarq::ReadSeeker*)>> body(
        make_reader("a body of the plugin's"), [&](zarq::ReadSeeker* r) { release(r, nullptr); });
    report("plugin body, host upload",
           Outcome(HostUpload(client, bucket, "plugin-body", body.get(), zarq::Background())));
  }
  {
    auto [ctx, cancel] = zarq::WithCancel(zarq::Background());
    cancel();
    zarq::BytesReader body("never sent");
    report("host context ended, plugin upload",
           CanceledOutcome(plugin_upload("cancelled", body, ctx)));
    auto [held, stop] = zarq::WithTimeout(zarq::Background(), std::chrono::milliseconds(kHeldFor));
    report("host context ends on the wire, plugin upload",
           CanceledOutcome(plugin_upload("held/host-context", body, held)));
    stop();
  }
  for (long ms : {0L, kHeldFor}) {
    std::unique_ptr<zarq::Context, std::function<void(zarq::Context*)>> ctx(
        make_context(ms), [&](zarq::Context* c) { release(nullptr, c); });
    zarq::BytesReader body("never stored");
    const zarq::base::Error err =
        HostUpload(client, bucket, ms == 0 ? "cancelled" : "held/plugin-context", &body, *ctx);
    report(ms == 0 ? "plugin context ended, host upload"
                   : "plugin context ends on the wire, host upload",
           CanceledOutcome(err));
  }
  dlclose(plugin);
  return status;
}
