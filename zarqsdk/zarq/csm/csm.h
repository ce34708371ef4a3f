// Client-side monitoring: every API call and every attempt of it is reported
// as one small JSON document in one UDP datagram to a local collector.
//
// A session that has monitoring switched on does, once per session:
//
//   auto reporter = csm::Start(client_id, csm::AddressWithDefaults(host, port));
//   if (!reporter) ...fail the session with reporter.error()...
//   (*reporter)->InjectHandlers(handlers);   // the session's handler lists
//
// There is one Reporter per process, made by the first successful Start,
// with one sender thread that drains a queue of 100 metrics. The request
// handlers never wait: they build the metric and push it; a metric that
// finds the queue full (a slow or absent collector) is dropped. Encoding and
// sending happen on the sender thread, and send failures are ignored, so
// monitoring never slows or fails a call.
//
// Thread-safety: Start and InjectHandlers may be called from any thread; the
// injected handlers run on the threads that send requests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/request/handlers.h"

namespace zarq::request {
class Request;
}

namespace zarq::csm {

inline constexpr char kSendAPICallMetricName[] = "zarqcsm.SendAPICallMetric";
inline constexpr char kSendAPICallAttemptMetricName[] = "zarqcsm.SendAPICallAttemptMetric";
inline constexpr size_t kQueueCapacity = 100;

// The collector address: an empty host or "localhost" (any case) is
// 127.0.0.1, an empty port 31000; a host with ":" (IPv6) is bracketed.
std::string AddressWithDefaults(std::string_view host, std::string_view port);

// One datagram: every member optional, absent ones left out of the JSON.
struct metric {
  std::optional<std::string> ClientID, API, Service;
  std::optional<int64_t> Timestamp;  // milliseconds since 1970-01-01 UTC
  std::optional<std::string> Type;
  std::optional<int64_t> Version, AttemptCount, Latency;
  std::optional<std::string> Fqdn, UserAgent;
  std::optional<int64_t> AttemptLatency;
  std::optional<std::string> SessionToken, Region, AccessKey;
  std::optional<int64_t> HTTPStatusCode;
  std::optional<std::string> XQvoID2, XQvonRequestID, ZarqException, ZarqExceptionMessage,
      SDKException, SDKExceptionMessage;
  std::optional<int64_t> FinalHTTPStatusCode;
  std::optional<std::string> FinalZarqException, FinalZarqExceptionMessage, FinalSDKException,
      FinalSDKExceptionMessage, DestinationIP;
  std::optional<int64_t> ConnectionReused, AcquireConnectionLatency, ConnectLatency, RequestLatency,
      DNSLatency, TCPLatency, SSLLatency, MaxRetriesExceeded;

  // Cuts texts to their limits: client id 255 bytes, user agent 256,
  // exception codes 128, exception messages 512.
  void TruncateFields();
  // The compact JSON object, keys in the datagram's order; "<", ">", "&",
  // U+2028 and U+2029 escaped, invalid UTF-8 as U+FFFD.
  std::string MarshalJSON() const;
};

// A bounded queue of metrics for many producers and one consumer.
class metricChan {
 public:
  // Queues the metric unless paused or full; never waits for room.
  bool Push(metric m);
  // Waits for a metric, or returns none once `stop` is requested.
  std::optional<metric> Pop(std::stop_token stop);
  void Pause() { paused_.store(1); }
  void Continue() { paused_.store(0); }
  bool IsPaused() const { return paused_.load() == 1; }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<metric> ch_;
  std::atomic<int64_t> paused_{0};
};

class Reporter : public std::enable_shared_from_this<Reporter> {
 public:
  Reporter(std::string client_id, std::string url);
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Puts the call metric at the front of Complete and the attempt metric at
  // the front of CompleteAttempt.
  void InjectHandlers(request::Handlers& handlers);

  void sendAPICallAttemptMetric(request::Request& r);
  void sendAPICallMetric(request::Request& r);

  const std::string& clientID() const { return clientID_; }
  const std::string& url() const { return url_; }
  metricChan& metrics() { return metricsCh_; }

 private:
  friend std::expected<std::shared_ptr<Reporter>, zarq::base::Error> Start(const std::string&,
                                                                           const std::string&);
  // Opens the socket to url_, closing an earlier one first.
  zarq::base::Error connect();
  void closeConn();
  metric newMetric(const request::Request& r, std::chrono::system_clock::time_point now,
                   const char* type) const;
  // The sender thread.
  void start();
  void run(std::stop_token stop);

  std::string clientID_;
  std::string url_;
  std::mutex connMu_;  // orders the socket's replacement against the sender's writes
  int conn_ = -1;
  metricChan metricsCh_;
  std::optional<std::jthread> done_;
};

// The process-wide reporter for `client_id` and the collector `address`,
// made (and its sender started) on first use. A later call with another id
// or address fails and leaves the reporter alone; one with the same id and
// address reconnects the socket. A socket that cannot be opened gives
// "UDPError" ("Could not connect") and drops the process-wide reporter.
std::expected<std::shared_ptr<Reporter>, zarq::base::Error> Start(const std::string& client_id,
                                                                  const std::string& address);

// The process-wide reporter, or null.
std::shared_ptr<Reporter> Get();

// Forgets the process-wide reporter (tests only; the reporter itself lives
// on while handlers hold it).
void ResetForTesting();

}  // namespace zarq::csm
