// Credentials printed by an external command.
//
// The command named by a profile's "credential_process" key runs through the
// system's command interpreter ("cmd.exe /C" on Windows, "/bin/sh -c" here),
// with this program's standard input and standard error, so that it can ask
// the user for something; its standard output must be one JSON document:
//
//   {"Version": 1, "AccessKeyId": "...", "SecretAccessKey": "...",
//    "SessionToken": "...", "Expiration": "2026-12-15T12:00:00Z"}
//
// The output is read up to MaxBufSize bytes and is never logged or put into
// an error.
//
// The command runs in this program's process group, so that it can read
// what the user types on the program's terminal while the program is in the
// terminal's foreground, and a Ctrl-C there reaches it together with the
// program. It and whatever it starts are followed by the children's
// guardian (zarqsdk/base/process): when the run does not finish within
// Timeout or its output reaches MaxBufSize they are killed; when the
// caller's context ends (RetrieveWithContext; the credentials cache cancels
// it once every caller waiting for the credentials has given up) they get
// SIGTERM, and SIGKILL when they still run 5 seconds later; the provider
// returns at once. They end with the program in any case (process::StopAll
// and KillAll of an interrupted program reach them).
//
// Thread-safety: a provider is driven by its credentials cache, which calls
// it one retrieval at a time.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/credentials/credentials.h"

namespace zarq::credentials::processcreds {

inline constexpr const char* kProviderName = "ProcessProvider";

inline constexpr const char* kErrCodeProcessProviderParse = "ProcessProviderParseError";
inline constexpr const char* kErrCodeProcessProviderVersion = "ProcessProviderVersionError";
inline constexpr const char* kErrCodeProcessProviderRequired = "ProcessProviderRequiredError";
inline constexpr const char* kErrCodeProcessProviderExecution = "ProcessProviderExecutionError";

inline constexpr std::chrono::minutes kDefaultDuration{15};
inline constexpr size_t kDefaultBufSize = 8192;
inline constexpr std::chrono::seconds kDefaultTimeout{60};

class ProcessProvider final : public ProviderWithContext, public Expirer {
 public:
  explicit ProcessProvider(std::string command) : configured_(std::move(command)) {}

  zarq::base::WithError<Value> Retrieve() override { return RetrieveWithContext(Background()); }
  // Runs the command once; "RequestCanceled" when `ctx` ends first.
  zarq::base::WithError<Value> RetrieveWithContext(const Context& ctx) override;
  bool IsExpired() override { return static_creds_ ? false : expiry_.IsExpired(); }
  std::chrono::system_clock::time_point ExpiresAt() const override { return expiry_.ExpiresAt(); }
  void SetExpiration(std::chrono::system_clock::time_point t, std::chrono::nanoseconds window) {
    expiry_.SetExpiration(t, window);
  }

  std::chrono::nanoseconds Duration = kDefaultDuration;  // kept for callers; not consulted
  std::chrono::nanoseconds ExpiryWindow{0};
  size_t MaxBufSize = kDefaultBufSize;
  std::chrono::nanoseconds Timeout = kDefaultTimeout;

 private:
  std::string configured_;
  std::vector<std::string> original_command_;
  bool captured_ = false;
  bool static_creds_ = false;
  Expiry expiry_;
};

using Option = std::function<void(ProcessProvider&)>;

// What one run of a credential process printed, read: the credentials, and
// when they expire (none: they never do).
struct ProcessOutput {
  Value Credentials;
  std::optional<std::chrono::system_clock::time_point> Expiration;
};

// Reads the output of a credential process as Retrieve does, with its
// errors (which never quote the output).
std::expected<ProcessOutput, zarq::base::Error> ParseOutput(std::string_view output);

// A credentials cache over a new provider for `command`; nothing runs yet.
std::shared_ptr<Credentials> NewCredentials(std::string command,
                                            const std::vector<Option>& options = {});

}  // namespace zarq::credentials::processcreds
