// Makes a presigned URL: a GET of one object whose signature travels in the
// URL's query, so that whoever holds the URL (a browser, curl, a program
// with no keys) can fetch that object, and nothing else, until it expires.
//
//   kvarn_presign [--endpoint URL] [--expires SECONDS] BUCKET KEY
//
// Prints the URL. SECONDS defaults to 900 (15 minutes) and is at most
// 604800 (7 days), the longest the object store accepts. Only the maker of
// the URL needs credentials, taken as in kvarn_upload_list.cc from the
// environment and the shared config and credentials files; presigning
// computes a signature and sends no request to the object store. --endpoint
// sends to URL with path-style addressing (a local server).
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/service/kvarn/client.h"
#include "zarqsdk/zarq/config.h"
#include "zarqsdk/zarq/session/session.h"

namespace kvarn = zarq::service::kvarn;

namespace {

int Fail(const std::string& what, const zarq::base::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), zarq::base::ErrorText(err).c_str());
  return 1;
}

int Usage() {
  std::fprintf(stderr, "usage: kvarn_presign [--endpoint URL] [--expires SECONDS] BUCKET KEY\n");
  return 2;
}

// The object store refuses a presigned URL that claims to last longer.
constexpr long long kMaxExpires = 7 * 24 * 60 * 60;

}  // namespace

int main(int argc, char** argv) {
  std::string endpoint;
  long long expires = 900;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--endpoint" && i + 1 < argc) {
      endpoint = argv[++i];
    } else if (arg == "--expires" && i + 1 < argc) {
      const std::string text = argv[++i];
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), expires);
      if (ec == std::errc::invalid_argument || end != text.data() + text.size()) return Usage();
      // Checked here, in seconds: turned into the SDK's nanoseconds, a
      // larger value would wrap around.
      if (ec == std::errc::result_out_of_range || expires <= 0 || expires > kMaxExpires) {
        std::fprintf(stderr,
                     "kvarn_presign: --expires %s: must be from 1 to %lld seconds (7 days)\n",
                     text.c_str(), kMaxExpires);
        return 2;
      }
    } else {
      args.push_back(arg);
    }
  }
  if (args.size() != 2) return Usage();

  zarq::Config cfg;
  if (!endpoint.empty()) cfg.WithEndpoint(endpoint).WithKvarnForcePathStyle(true);
  auto session = zarq::session::NewSession({&cfg});
  if (!session) return Fail("session", session.error());
  auto client = kvarn::New(**session);

  // Every operation X has XRequest, which builds the request without
  // sending it. Presign signs that request for `expires` from now and gives
  // the whole URL. The keys are fetched here, so missing credentials fail
  // now; wrong ones only when the URL is used (the service refuses it).
  auto input = std::make_shared<kvarn::GetObjectInput>();
  input->SetBucket(args[0]).SetKey(args[1]);
  auto [request, output] = client->GetObjectRequest(input);
  auto url = request->Presign(std::chrono::seconds(expires));
  if (!url) return Fail("presign " + args[0] + "/" + args[1], url.error());

  // The URL is a bearer token for the object: hand it only to whoever may
  // read the object, and keep the expiry short. A GET with no headers and
  // no keys fetches it:  curl -o FILE "$(kvarn_presign BUCKET KEY)"
  std::printf("%s\n", url->c_str());
  return 0;
}
