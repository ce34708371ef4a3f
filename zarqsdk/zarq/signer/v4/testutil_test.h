// Test helpers of the signer: SDK requests signed with a fixed clock, and
// what the signing produced (read back from its debug text and the request).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/request/request.h"
#include "zarqsdk/zarq/signer/v4/v4.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::signer::v4 {

// Collects every log entry.
class CaptureLogger final : public Logger {
 public:
  using Logger::Log;
  void Log(std::span<const zarq::base::strfmt::Arg> values) override {
    std::lock_guard lock(mu_);
    entries_.push_back(JoinLogValues(values));
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& e : entries_) out += e;
    return out;
  }
  std::string last() const {
    std::lock_guard lock(mu_);
    return entries_.empty() ? "" : entries_.back();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

inline std::string Between(const std::string& text, const std::string& from,
                           const std::string& to) {
  size_t a = text.find(from);
  if (a == std::string::npos) return "";
  a += from.size();
  size_t b = text.find(to, a);
  return text.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

struct Signed {
  zarq::base::Error err;
  std::string canonical;       // from the debug text (secret values masked)
  std::string string_to_sign;  // from the debug text
  std::string url;             // the request's URL afterwards
  http::Request* http = nullptr;
  http::Header signed_vals;

  std::vector<std::string> CanonicalLines() const {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
      size_t nl = canonical.find('\n', start);
      out.push_back(canonical.substr(start, nl == std::string::npos ? nl : nl - start));
      if (nl == std::string::npos) return out;
      start = nl + 1;
    }
  }
  // Line i of the canonical request; negative counts from the end.
  std::string CanonicalLine(int i) const {
    auto lines = CanonicalLines();
    if (i < 0) i += static_cast<int>(lines.size());
    return i >= 0 && i < static_cast<int>(lines.size()) ? lines[i] : "<none>";
  }
  std::string SignedHeaders() const { return CanonicalLine(-2); }
  // The first value of a key of the signed URL's query.
  std::string Query(const std::string& key) const { return http->URL.Query().Get(key); }
};

class SignFixture {
 public:
  static constexpr TimePoint kTime = std::chrono::sys_days{std::chrono::year{2024} / 5 / 6} +
                                     std::chrono::hours(7) + std::chrono::minutes(8) +
                                     std::chrono::seconds(9);
  // What the clock says after its first reading.
  static constexpr TimePoint kLater =
      std::chrono::sys_days{std::chrono::year{2024} / 5 / 6} + std::chrono::hours(8);

  request::ClientInfo info{
      .ServiceName = "svc", .SigningName = "svc", .SigningRegion = "zi-voro-1"};
  std::string token;
  bool fail_credentials = false;
  LogLevelType level = LogLevelDebugSigning;
  std::vector<SignerOption> options;
  std::shared_ptr<CaptureLogger> log = std::make_shared<CaptureLogger>();

  std::shared_ptr<credentials::Credentials> Creds() const {
    if (fail_credentials) {
      return credentials::NewCredentials(std::make_shared<credentials::ErrorProvider>(
          zarqerr::New("NoKeys", "provider has none", nullptr), "test"));
    }
    return credentials::NewStaticCredentials("AKID", "SECRET", token);
  }

  std::shared_ptr<request::Request> NewRequest(const std::string& method, const std::string& url) {
    Config cfg;
    cfg.Credentials = Creds();
    cfg.LogLevel = level;
    cfg.Logger = log;
    request::ClientInfo ci = info;
    ci.Endpoint = url;
    request::Handlers handlers;
    handlers.Sign.PushBackNamed({"test.Sign", [this](request::Request& r) {
                                   SignSDKRequestWithCurrentTime(
                                       r, [this] { return readings_++ == 0 ? kTime : kLater; },
                                       options);
                                 }});
    return request::New(cfg, ci, handlers, nullptr,
                        request::Operation{.Name = "Op", .HTTPMethod = method}, {}, {});
  }

  // Signs (presigns when `presign` is above zero) through the request's Sign.
  Signed Sign(request::Request& req, Duration presign) {
    if (req.Config.Credentials != credentials::UnsignedCredentials()) {
      req.Config.Credentials = Creds();
    }
    req.Config.LogLevel = level;
    req.ExpireTime = presign;
    Signed s;
    s.err = req.Sign();
    std::string text = log->last();
    s.canonical = Between(text, "---[ CANONICAL STRING  ]-----------------------------\n",
                          "\n---[ STRING TO SIGN ]");
    s.string_to_sign =
        Between(text, "---[ STRING TO SIGN ]--------------------------------\n", "\n---");
    s.http = req.HTTPRequest.get();
    s.url = req.HTTPRequest->URL.String();
    s.signed_vals = req.SignedHeaderVals;
    return s;
  }

  // A new clock and an empty log.
  void Reset() {
    readings_ = 0;
    log->Clear();
  }

 private:
  int readings_ = 0;
};

}  // namespace zarq::signer::v4
