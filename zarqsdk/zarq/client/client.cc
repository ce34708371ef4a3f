/*
 * Assembles a service client and decides whether and how long to wait between attempts. New
 * settles configuration, handlers and retryer, and NewRequest passes them to each request. The
 * default retryer backs off exponentially with random jitter and adds a server's Retry-After when
 * throttled.
 */
#include "zarqsdk/zarq/client/client.h"

#include <bit>
#include <cstdint>

#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/internal/sdkrand/sdkrand.h"
#include "zarqsdk/zarq/request/retry.h"

namespace zarq::client {
namespace {

using namespace std::chrono_literals;

// Adds a random part below d itself: 30 ms becomes at least 30 and less than 60 ms.
Duration Jitter(Duration d) {
  int64_t n = d.count();
  return Duration(n + internal::sdkrand::Int63n(n));
}

}  // namespace

std::optional<Duration> RetryAfterDelay(const request::Request& r, Duration cap) {
  if (!r.HTTPResponse) return std::nullopt;
  int s = r.HTTPResponse->StatusCode;
  if (s != 429 && s != 503) return std::nullopt;
  std::string v = r.HTTPResponse->Header.Get("Retry-After");
  if (v.empty()) return std::nullopt;
  size_t i = (v[0] == '+' || v[0] == '-') ? 1 : 0;
  // A lone sign or any other text, such as the HTTP date form, counts as no delay given.
  if (i == v.size() || v.find_first_not_of("0123456789", i) != std::string::npos)
    return std::nullopt;
  // The value may be far larger than a delay can hold: it is clamped to
  // `cap` either way (an out-of-range text reads as the extreme it passes).
  long long secs = std::strtoll(v.c_str(), nullptr, 10);
  const long long cap_secs = std::chrono::duration_cast<std::chrono::seconds>(cap).count();
  // Clamping comes before the conversion to Duration, which a huge count of seconds could
  // overflow. With a cap of 300 s, "120" gives 120 s and "900" gives 300 s.
  if (secs > cap_secs) return cap;
  if (secs < -cap_secs) return -cap;
  return std::chrono::duration_cast<Duration>(std::chrono::seconds(secs));
}

Duration DefaultRetryer::RetryRules(request::Request& r) const {
  if (NumMaxRetries == 0) return Duration::zero();
  // A zero field stands for its default, here and in the three lines below.
  Duration min_delay = MinRetryDelay.count() ? MinRetryDelay : Duration(30ms);
  Duration min_throttle = MinThrottleDelay.count() ? MinThrottleDelay : Duration(500ms);
  Duration max_delay = MaxRetryDelay.count() ? MaxRetryDelay : Duration(300s);
  Duration max_throttle = MaxThrottleDelay.count() ? MaxThrottleDelay : Duration(300s);
  Duration base = min_delay, cap = max_delay, extra{0};
  if (r.IsErrorThrottle()) {
    base = min_throttle;
    cap = max_throttle;
    if (auto ra = RetryAfterDelay(r, cap)) extra = *ra;
  }
  int n = r.RetryCount;
  Duration delay;
  // The bits of the base delay: shifted left n times it must stay in range.
  const int bits =
      base.count() > 0 ? static_cast<int>(std::bit_width(static_cast<uint64_t>(base.count()))) : 0;
  // Jitter can add one bit and the shift adds n, so this test keeps the result below 2^63.
  if (bits < 63 - n) {
    // A jittered 40 ms at RetryCount 3 becomes 40 * 8 = 320 ms.
    delay = Duration(Jitter(base).count() << n);
    // Drawing again from half the cap keeps late retries spread out: a 300 s cap gives 150 s to
    // just under 300 s.
    if (delay > cap) delay = Jitter(cap / 2);
  } else {
    delay = Jitter(cap / 2);
  }
  // Retry-After is added to the backoff, so the sum may exceed the cap.
  return delay + extra;
}

bool DefaultRetryer::ShouldRetry(request::Request& r) const {
  if (NumMaxRetries == 0) return false;
  // An explicit verdict on the request overrides the error checks, but not a retry limit of 0.
  if (r.Retryable) return *r.Retryable;
  return r.IsErrorRetryable() || r.IsErrorThrottle();
}

std::shared_ptr<request::Request> Client::NewRequest(const request::Operation& op,
                                                     request::AnyRecord params,
                                                     request::AnyRecord data) const {
  return request::New(Config, ClientInfo, Handlers, Retryer, op, std::move(params),
                      std::move(data));
}

void Client::AddDebugHandlers() {
  Handlers.Send.PushFrontNamed(LogHTTPRequestHandler);
  Handlers.Send.PushBackNamed(LogHTTPResponseHandler);
}

std::shared_ptr<Client> New(const zarq::Config& cfg, const ClientInfo& info,
                            const request::Handlers& handlers,
                            const std::vector<Client::Option>& options) {
  auto c = std::make_shared<Client>();
  c->Config = cfg;
  c->ClientInfo = info;
  // A copy, so that the debug handlers added below do not reach the caller's lists.
  c->Handlers = handlers.Copy();
  if (auto r = std::dynamic_pointer_cast<request::Retryer>(cfg.Retryer)) {
    c->Retryer = r;
  } else {
    if (cfg.Retryer && cfg.Logger) {
      cfg.Logger->Log({zarq::base::Sprintf(
          "WARNING: %v does not implement request.Retryer; using DefaultRetryer instead",
          cfg.Retryer->TypeName())});
    }
    // Unset and -1 both mean 3 retries; 0 turns retries off.
    int max = cfg.MaxRetries.value_or(-1);
    c->Retryer = std::make_shared<DefaultRetryer>(max == -1 ? 3 : max);
  }
  c->AddDebugHandlers();
  // Options run last and can therefore replace anything set above, the retryer included.
  for (const auto& o : options) o(*c);
  return c;
}

}  // namespace zarq::client
