/*
 * Turns finished API calls and attempts into JSON datagrams for a UDP collector. The injected
 * handlers run sendAPICallMetric or sendAPICallAttemptMetric on the request's thread, which fill a
 * metric, cut its texts and push it to metricsCh_. The sender thread in run pops each one, encodes
 * it and sends it on conn_. Start guards the process-wide reporter with ReporterLock and opens the
 * socket before it starts the sender; connMu_ separately guards conn_, which a later Start may
 * replace while the sender runs.
 */
#include "zarqsdk/zarq/csm/csm.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>

#include "zarqsdk/base/errors/errno_text.h"
#include "zarqsdk/base/json/json.h"
#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/request/request.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::csm {
namespace {

constexpr size_t kClientIDLimit = 255;
constexpr size_t kUserAgentLimit = 256;
constexpr size_t kExceptionLimit = 128;
constexpr size_t kMessageLimit = 512;

std::mutex& ReporterLock() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<Reporter>& Current() {
  static std::shared_ptr<Reporter> current;
  return current;
}

int64_t MillisSinceEpoch(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Fractions of a millisecond are dropped, so 1.9 ms gives 1; the result is negative if the system
// clock was set back in between.
int64_t MillisBetween(std::chrono::system_clock::time_point from,
                      std::chrono::system_clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Counts bytes, not characters, so a cut may fall inside a UTF-8 sequence; the JSON then carries
// U+FFFD there.
void Truncate(std::optional<std::string>& s, size_t limit) {
  if (s && s->size() > limit) s->resize(limit);
}

// The classification of a coded error: the code and the whole printed text;
// client-side codes are SDK exceptions, every other code a service one.
struct metricException {
  bool sdk = false;
  std::string exception;
  std::string message;
};

// A null error or one without a code gives none, and the metric then has no exception members.
std::optional<metricException> getMetricException(const zarq::base::Error& err) {
  auto coded = std::dynamic_pointer_cast<const zarqerr::CodedError>(err);
  if (!coded) return std::nullopt;
  metricException e;
  e.exception = coded->Code();
  e.message = coded->Error();
  e.sdk = e.exception == "RequestError" || e.exception == "SerializationError" ||
          e.exception == "RequestCanceled";
  return e;
}

std::string UserAgentOf(const request::Request& r) {
  return r.HTTPRequest ? r.HTTPRequest->Header.Get("User-Agent") : std::string();
}

// Splits "host:port" or "[v6]:port".
bool SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  if (address.starts_with("[")) {
    size_t close = address.find("]:");
    if (close == std::string::npos) return false;
    // For "[::1]:9000" close is 4, so the host is the 3 characters from index 1, "::1", and the
    // port starts at index 6.
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    // More than one colon without brackets is refused, since an IPv6 host could not be told from
    // its port.
    if (colon == std::string::npos || address.find(':') != colon) return false;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  return !port.empty();
}

// A port is a decimal number from 0 to 65535: the resolver would take a
// larger one modulo 65536, and a service name in its place.
bool ValidPort(std::string_view port) {
  if (port.empty()) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so value never exceeds 655359 and cannot overflow however long the
    // text is.
    if (value > 65535) return false;
  }
  return true;
}

}  // namespace

std::string AddressWithDefaults(std::string_view host, std::string_view port) {
  std::string h(host);
  std::string lower = h;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (h.empty() || lower == "localhost") h = "127.0.0.1";
  std::string p = port.empty() ? std::string("31000") : std::string(port);
  if (h.find(':') != std::string::npos) return "[" + h + "]:" + p;
  return h + ":" + p;
}

void metric::TruncateFields() {
  Truncate(ClientID, kClientIDLimit);
  Truncate(UserAgent, kUserAgentLimit);
  for (auto* code : {&ZarqException, &SDKException, &FinalZarqException, &FinalSDKException}) {
    Truncate(*code, kExceptionLimit);
  }
  for (auto* msg : {&ZarqExceptionMessage, &SDKExceptionMessage, &FinalZarqExceptionMessage,
                    &FinalSDKExceptionMessage}) {
    Truncate(*msg, kMessageLimit);
  }
}

std::string metric::MarshalJSON() const {
  std::string out = "{";
  // Anything beyond the opening brace means a member was written, so absent leading members leave
  // no stray comma and an empty metric gives "{}".
  auto sep = [&] {
    if (out.size() > 1) out += ',';
  };
  auto text = [&](const char* key, const std::optional<std::string>& v) {
    if (!v) return;
    sep();
    out += '"';
    out += key;
    out += "\":";
    out += zarq::base::json::QuoteString(*v, /*escape_html=*/true);
  };
  auto number = [&](const char* key, const std::optional<int64_t>& v) {
    if (!v) return;
    sep();
    out += '"';
    out += key;
    out += "\":";
    out += std::to_string(*v);
  };
  text("ClientId", ClientID);
  text("Api", API);
  text("Service", Service);
  number("Timestamp", Timestamp);
  text("Type", Type);
  number("Version", Version);
  number("AttemptCount", AttemptCount);
  number("Latency", Latency);
  text("Fqdn", Fqdn);
  text("UserAgent", UserAgent);
  number("AttemptLatency", AttemptLatency);
  text("SessionToken", SessionToken);
  text("Region", Region);
  text("AccessKey", AccessKey);
  number("HttpStatusCode", HTTPStatusCode);
  text("XQvoId2", XQvoID2);
  text("XQvonRequestId", XQvonRequestID);
  text("ZarqException", ZarqException);
  text("ZarqExceptionMessage", ZarqExceptionMessage);
  text("SdkException", SDKException);
  text("SdkExceptionMessage", SDKExceptionMessage);
  number("FinalHttpStatusCode", FinalHTTPStatusCode);
  text("FinalZarqException", FinalZarqException);
  text("FinalZarqExceptionMessage", FinalZarqExceptionMessage);
  text("FinalSdkException", FinalSDKException);
  text("FinalSdkExceptionMessage", FinalSDKExceptionMessage);
  text("DestinationIp", DestinationIP);
  number("ConnectionReused", ConnectionReused);
  number("AcquireConnectionLatency", AcquireConnectionLatency);
  number("ConnectLatency", ConnectLatency);
  number("RequestLatency", RequestLatency);
  number("DnsLatency", DNSLatency);
  number("TcpLatency", TCPLatency);
  number("SslLatency", SSLLatency);
  number("MaxRetriesExceeded", MaxRetriesExceeded);
  return out + "}";
}

bool metricChan::Push(metric m) {
  if (IsPaused()) return false;
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock as the insert, so the queue cannot pass 100 metrics however many
    // threads push.
    if (ch_.size() >= kQueueCapacity) return false;
    ch_.push_back(std::move(m));
  }
  cv_.notify_one();
  return true;
}

std::optional<metric> metricChan::Pop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // After a stop request the wait still returns true while metrics are queued, so they are handed
  // out first; none is returned only once the queue is empty.
  if (!cv_.wait(lock, stop, [&] { return !ch_.empty(); })) return std::nullopt;
  metric m = std::move(ch_.front());
  ch_.pop_front();
  return m;
}

Reporter::Reporter(std::string client_id, std::string url)
    : clientID_(std::move(client_id)), url_(std::move(url)) {}

// The sender uses this object through a plain pointer, so it must end before the members go away.
Reporter::~Reporter() {
  done_.reset();  // asks the sender to stop and waits for it
  closeConn();
}

void Reporter::closeConn() {
  std::lock_guard lock(connMu_);
  if (conn_ >= 0) ::close(conn_);
  // -1 tells run that there is no socket, and keeps a second call from closing the same number
  // again.
  conn_ = -1;
}

zarq::base::Error Reporter::connect() {
  // The lookup and the connecting run without connMu_, so the sender is not held up; metrics it
  // takes meanwhile find conn_ at -1 and are lost.
  closeConn();
  std::string host, port;
  if (!SplitHostPort(url_, host, port)) {
    return zarq::base::Errorf("dial udp %s: address %s: missing port in address", url_, url_);
  }
  if (!ValidPort(port)) {
    return zarq::base::Errorf("dial udp %s: address %s: invalid port", url_, port);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return zarq::base::Errorf("dial udp %s: lookup %s: %s", url_, host,
                              std::string(::gai_strerror(rc)));
  }
  int fd = -1;
  int err = 0;
  // Tries the addresses in order and stops at the first that connects; err keeps the reason of the
  // last failure.
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    // Non-blocking, so a full socket buffer makes send fail at once instead of stalling the
    // sender.
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    // Connecting a UDP socket only fixes the peer, so this can succeed with no collector
    // listening.
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      // Saved before close, which may change errno.
      err = errno;
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) return zarq::base::Errorf("dial udp %s: %s", url_, zarq::base::ErrnoMessage(err));
  std::lock_guard lock(connMu_);
  conn_ = fd;
  return nullptr;
}

void Reporter::start() {
  done_.emplace([this](std::stop_token stop) { run(stop); });
}

void Reporter::run(std::stop_token stop) {
  while (auto m = metricsCh_.Pop(stop)) {
    const std::string bytes = m->MarshalJSON();
    // Taken after the encoding, and held through the send so that connect cannot close the
    // descriptor in the middle.
    std::lock_guard lock(connMu_);
    // Write failures (no collector, a full buffer) lose the metric only.
    if (conn_ >= 0) (void)::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // With no consumer left, later pushes are turned away instead of piling up.
  metricsCh_.Pause();
}

void Reporter::InjectHandlers(request::Handlers& handlers) {
  // A weak reference, so the handlers do not keep the reporter alive; once it is gone they do
  // nothing. This needs a reporter owned by a shared_ptr, as Start makes it.
  std::weak_ptr<Reporter> self = weak_from_this();
  handlers.Complete.PushFrontNamed({kSendAPICallMetricName, [self](request::Request& r) {
                                      if (auto rep = self.lock()) rep->sendAPICallMetric(r);
                                    }});
  handlers.CompleteAttempt.PushFrontNamed(
      {kSendAPICallAttemptMetricName, [self](request::Request& r) {
         if (auto rep = self.lock()) rep->sendAPICallAttemptMetric(r);
       }});
}

// The members both kinds carry.
metric Reporter::newMetric(const request::Request& r, std::chrono::system_clock::time_point now,
                           const char* type) const {
  // Members assigned here are present even when their text is empty, unlike those left unset,
  // which the JSON omits.
  metric m;
  m.ClientID = clientID_;
  m.API = r.Operation.Name;
  m.Service = r.ClientInfo.ServiceID;
  m.Timestamp = MillisSinceEpoch(now);
  m.UserAgent = UserAgentOf(r);
  m.Type = type;
  m.Region = r.Config.Region;
  m.XQvonRequestID = r.RequestID;
  return m;
}

void Reporter::sendAPICallAttemptMetric(request::Request& r) {
  // Read first, so that time spent getting credentials does not count as attempt latency.
  const auto now = std::chrono::system_clock::now();
  std::string access_key;
  if (r.Config.Credentials) {
    auto [value, err] = r.Config.Credentials->Get();
    if (!err) access_key = value.AccessKeyID;
  }
  metric m = newMetric(r, now, "ApiCallAttempt");
  m.Version = 1;
  m.AttemptLatency = MillisBetween(r.AttemptTime, now);
  m.AccessKey = access_key;
  if (r.HTTPResponse) m.HTTPStatusCode = r.HTTPResponse->StatusCode;
  if (auto e = getMetricException(r.Error)) {
    (e->sdk ? m.SDKException : m.ZarqException) = e->exception;
    (e->sdk ? m.SDKExceptionMessage : m.ZarqExceptionMessage) = e->message;
  }
  m.TruncateFields();
  metricsCh_.Push(std::move(m));
}

void Reporter::sendAPICallMetric(request::Request& r) {
  const auto now = std::chrono::system_clock::now();
  metric m = newMetric(r, now, "ApiCall");
  // RetryCount leaves out the first attempt: two retries give 3.
  m.AttemptCount = r.RetryCount + 1;
  m.Latency = MillisBetween(r.Time, now);
  // Two retries of three allowed give 0, none of zero allowed gives 1; without a Retryer
  // MaxRetries is not called and the result is 0.
  m.MaxRetriesExceeded = r.Retryer && r.RetryCount >= r.MaxRetries() ? 1 : 0;
  if (r.HTTPResponse) m.FinalHTTPStatusCode = r.HTTPResponse->StatusCode;
  if (auto e = getMetricException(r.Error)) {
    (e->sdk ? m.FinalSDKException : m.FinalZarqException) = e->exception;
    (e->sdk ? m.FinalSDKExceptionMessage : m.FinalZarqExceptionMessage) = e->message;
  }
  m.TruncateFields();
  metricsCh_.Push(std::move(m));
}

std::expected<std::shared_ptr<Reporter>, zarq::base::Error> Start(const std::string& client_id,
                                                                  const std::string& address) {
  // Held through connect as well, so concurrent calls cannot make two reporters or two senders.
  std::lock_guard lock(ReporterLock());
  std::shared_ptr<Reporter>& current = Current();
  if (current) {
    if (current->clientID() != client_id) {
      return std::unexpected(
          zarq::base::Errorf("inconsistent client IDs. %q was expected, but received %q",
                             current->clientID(), client_id));
    }
    if (current->url() != address) {
      return std::unexpected(zarq::base::Errorf(
          "inconsistent URLs. %q was expected, but received %q", current->url(), address));
    }
  } else {
    current = std::make_shared<Reporter>(client_id, address);
  }
  if (zarq::base::Error err = current->connect()) {
    // Empties the shared slot, so Get gives null and the next Start may use another id or address.
    current = nullptr;
    return std::unexpected(zarqerr::New("UDPError", "Could not connect", err));
  }
  // A reconnect finds the sender running and keeps it, so there is one thread per reporter.
  if (!current->done_) current->start();
  return current;
}

std::shared_ptr<Reporter> Get() {
  std::lock_guard lock(ReporterLock());
  return Current();
}

void ResetForTesting() {
  std::lock_guard lock(ReporterLock());
  Current() = nullptr;
}

}  // namespace zarq::csm
