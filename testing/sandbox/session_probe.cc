// Runs inside the network sandbox: makes a session the way the program does
// (shared config and credentials files, environment, the named profile),
// takes its credentials, creates a Kvarn bucket with the session's Kvarn
// client over the built-in HTTPS endpoint and prints what happened:
//
//   provider <provider name of the credentials>
//   keys <access key id>
//   status <HTTP status of the signed request>
//
//   session_probe [--profile NAME] [--log FILE] [--secrets FILE] BUCKET
//
// --log writes the SDK's full debug log to FILE; --secrets writes the secret
// key and session token the session was given to FILE, one a line, so that
// a test can look for them in the log. Exits 1 with the error on standard
// error when any step fails.
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "zarqsdk/service/kvarn/client.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/logger.h"
#include "zarqsdk/zarq/session/session.h"

int main(int argc, char** argv) {
  using namespace zarq;
  std::string profile, log_file, secrets_file, bucket;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--profile" || arg == "--log" || arg == "--secrets") && i + 1 < argc) {
      (arg == "--profile" ? profile : arg == "--log" ? log_file : secrets_file) = argv[++i];
    } else if (bucket.empty() && !arg.starts_with("--")) {
      bucket = arg;
    } else {
      std::fprintf(stderr,
                   "usage: session_probe [--profile NAME] [--log FILE] [--secrets FILE] BUCKET\n");
      return 2;
    }
  }
  if (bucket.empty()) bucket = "probe-bucket";

  session::Options opts;
  opts.Profile = profile;
  opts.SharedConfigState = session::SharedConfigState::kEnable;
  opts.Config.WithMaxRetries(0);
  opts.Config.KvarnForcePathStyle = true;
  std::mutex log_mu;
  std::ofstream log;
  if (!log_file.empty()) {
    log.open(log_file, std::ios::app);
    opts.Config
        .WithLogLevel(LogLevelDebugSigning | LogLevelDebugHTTPBody | LogLevelDebugRetries |
                      LogLevelDebugRequestErrors | LogLevelDebugEventStreamBody)
        .WithLogger(std::make_shared<LoggerFunc>([&](std::span<const zarq::base::strfmt::Arg> v) {
          std::lock_guard lock(log_mu);
          log << JoinLogValues(v) << "\n" << std::flush;
        }));
  }
  auto sess = session::NewSessionWithOptions(std::move(opts));
  if (!sess) {
    std::fprintf(stderr, "session: %s\n", zarq::base::ErrorText(sess.error()).c_str());
    return 1;
  }
  auto [v, err] = (*sess)->Config->Credentials->Get();
  if (err) {
    std::fprintf(stderr, "credentials: %s\n", zarq::base::ErrorText(err).c_str());
    return 1;
  }
  std::printf("provider %s\nkeys %s\n", v.ProviderName.c_str(), v.AccessKeyID.c_str());
  std::fflush(stdout);
  if (!secrets_file.empty()) {
    std::ofstream(secrets_file, std::ios::app) << v.SecretAccessKey << "\n"
                                               << v.SessionToken << "\n";
  }

  auto kvarn = service::kvarn::New(**sess);
  auto in = std::make_shared<service::kvarn::CreateBucketInput>();
  in->SetBucket(bucket);
  auto [req, out] = kvarn->CreateBucketRequest(in);
  zarq::base::Error send_err = req->Send();
  std::printf("status %d\n", req->HTTPResponse ? req->HTTPResponse->StatusCode : 0);
  if (send_err) {
    std::fprintf(stderr, "request: %s\n", zarq::base::ErrorText(send_err).c_str());
    return 1;
  }
  return 0;
}
