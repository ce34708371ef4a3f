// One API call: the Request record and its lifecycle.
//
// Send runs the handler lists: Validate and Build once, then per attempt
// Sign, Send, UnmarshalMeta, ValidateResponse and Unmarshal or
// UnmarshalError, CompleteAttempt, and after a failed attempt Retry and
// AfterRetry; Complete once at the end. Every attempt reads the body from
// BodyStart through a fresh view, so the payload is never copied.
//
// Thread-safety: a request is driven by one thread at a time; all its
// handlers run on that thread. Requests of one client share only the objects
// the configuration refers to.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/config.h"
#include "zarqsdk/zarq/context.h"
#include "zarqsdk/zarq/http/http.h"
#include "zarqsdk/zarq/io.h"
#include "zarqsdk/zarq/request/handlers.h"
#include "zarqsdk/zarq/request/validation.h"
#include "zarqsdk/zarq/shape/record.h"

namespace zarq::request {

using TimePoint = std::chrono::system_clock::time_point;

// The metadata of one service client, copied into every request.
struct ClientInfo {
  std::string ServiceName;
  std::string ServiceID;
  std::string APIVersion;
  std::string PartitionID;
  std::string Endpoint;
  std::string SigningName;
  std::string SigningRegion;
  std::string JSONVersion;
  std::string TargetPrefix;
  std::string ResolvedRegion;
};

// Paging description of an operation (filled by the paginator code).
struct Paginator {
  std::vector<std::string> InputTokens;
  std::vector<std::string> OutputTokens;
  std::string LimitToken;
  std::string TruncationToken;
};

struct Operation {
  std::string Name;
  std::string HTTPMethod;  // "" means POST
  std::string HTTPPath;    // "/{Bucket}?location"
  std::shared_ptr<::zarq::request::Paginator> Paginator;
  std::function<zarq::base::Error(Request&)> BeforePresignFn;
};

// A reference to an input or output record of any type. For a generated
// record (a shape::Record) it also keeps the record view, through which the
// protocol codecs walk its descriptor.
class AnyRecord {
 public:
  AnyRecord() = default;
  template <class T>
  AnyRecord(std::shared_ptr<T> p)  // NOLINT(google-explicit-constructor)
      : ptr_(p), type_(&typeid(T)) {
    if constexpr (std::is_base_of_v<Validator, T>) validator_ = p.get();
    if constexpr (std::is_base_of_v<shape::Record, T>) {
      record_ = p.get();
    } else if constexpr (std::is_default_constructible_v<T> && std::is_move_assignable_v<T>) {
      reset_ = [](void* r) { *static_cast<T*>(r) = T(); };
    }
  }
  // Set and referring to an actual record.
  bool Filled() const { return ptr_ != nullptr; }
  template <class T>
  std::shared_ptr<T> As() const {
    if (!ptr_ || *type_ != typeid(T)) return nullptr;
    return std::static_pointer_cast<T>(ptr_);
  }
  const Validator* validator() const { return ptr_ ? validator_ : nullptr; }
  // The generated record, or null when unset or not a shape::Record.
  shape::Record* record() const { return ptr_ ? record_ : nullptr; }
  const std::type_info* type() const { return type_; }
  void* get() const { return ptr_.get(); }
  // Empties the record in place, so that every holder of the reference sees
  // it empty: a generated record has each member its descriptor lists unset
  // (lists, maps, nested records, streams and scalars alike), a record of
  // another type is assigned a default one.
  void Reset() const;

 private:
  std::shared_ptr<void> ptr_;
  const std::type_info* type_ = nullptr;
  const Validator* validator_ = nullptr;
  shape::Record* record_ = nullptr;
  void (*reset_)(void*) = nullptr;
};

// The retry policy.
class Retryer : public virtual RequestRetryer {
 public:
  virtual int MaxRetries() const = 0;
  virtual Duration RetryRules(Request& r) const = 0;
  virtual bool ShouldRetry(Request& r) const = 0;
};

// The policy of a request made without one: no retries.
class NoOpRetryer final : public Retryer {
 public:
  int MaxRetries() const override { return 0; }
  Duration RetryRules(Request&) const override { return Duration::zero(); }
  bool ShouldRetry(Request&) const override { return false; }
};

// The empty-body marker: always empty; sent as no body at all.
const std::shared_ptr<Reader>& NoBody();

// One attempt's view of the request body; reads after Close return end of
// data without touching the body (a transport that still holds an earlier
// attempt's view reads nothing more).
class OffsetReader final : public ReadSeekCloser {
 public:
  explicit OffsetReader(std::shared_ptr<Reader> buf)
      : buf_(std::move(buf)), seeker_(dynamic_cast<Seeker*>(buf_.get())) {}
  ReadResult Read(std::span<char> p) override;
  std::expected<int64_t, zarq::base::Error> Seek(int64_t offset, Whence whence) override;
  zarq::base::Error Close() override;
  // The body this view reads from.
  const std::shared_ptr<Reader>& Buffer() const { return buf_; }
  // Closes this view and returns a new one positioned at `offset`.
  std::expected<std::shared_ptr<OffsetReader>, zarq::base::Error> CloseAndCopy(int64_t offset);

 private:
  std::mutex lock_;
  std::shared_ptr<Reader> buf_;
  Seeker* seeker_;  // buf_ as a seeker, or null
  bool closed_ = false;
};

using Option = std::function<void(Request&)>;

class Request {
 public:
  zarq::Config Config;
  ::zarq::request::ClientInfo ClientInfo;
  ::zarq::request::Handlers Handlers;
  std::shared_ptr<::zarq::request::Retryer> Retryer;
  TimePoint AttemptTime{};
  TimePoint Time{};
  ::zarq::request::Operation Operation;
  std::shared_ptr<http::Request> HTTPRequest;
  std::shared_ptr<http::Response> HTTPResponse;
  std::shared_ptr<Reader> Body;
  int64_t BodyStart = 0;
  AnyRecord Params;
  zarq::base::Error Error;
  AnyRecord Data;
  std::string RequestID;
  int RetryCount = 0;
  std::optional<bool> Retryable;
  Duration RetryDelay{0};
  bool NotHoist = false;
  http::Header SignedHeaderVals;
  TimePoint LastSignedAt{};
  bool DisableFollowRedirects = false;
  std::vector<std::string> RetryErrorCodes;
  std::vector<std::string> ThrottleErrorCodes;
  Duration ExpireTime{0};

  void ApplyOptions(const std::vector<Option>& options);
  // The request's context (the background context when none was set).
  Context GetContext() const { return context_; }
  // Sets the context on the request and on a fresh copy of its HTTP request.
  void SetContext(const Context& ctx);
  bool ParamsFilled() const { return Params.Filled(); }
  bool DataFilled() const { return Data.Filled(); }

  int MaxRetries();
  Duration RetryRules();
  bool ShouldRetry();

  void SetBufferBody(std::string bytes);
  void SetStringBody(std::string text) { SetBufferBody(std::move(text)); }
  void SetReaderBody(std::shared_ptr<Reader> reader);
  void SetStreamingBody(std::shared_ptr<Reader> reader);
  void ResetBody();
  // The current view of the body, through which the signer reads it.
  std::shared_ptr<ReadSeeker> GetBody() const { return safe_body_; }

  zarq::base::Error Build();
  zarq::base::Error Sign();
  zarq::base::Error Send();
  bool WillRetry();

  std::expected<std::string, zarq::base::Error> Presign(Duration expire);
  struct PresignResult {
    std::string URL;
    http::Header SignedHeaders;
  };
  std::expected<PresignResult, zarq::base::Error> PresignRequest(Duration expire);
  bool IsPresigned() const { return ExpireTime != Duration::zero(); }

  // Retry classification of this request's error (see retry.h).
  bool IsErrorRetryable() const;
  bool IsErrorThrottle() const;
  bool IsErrorExpired() const;

  // A request sharing everything with this one but its handler lists and
  // operation (used by presigning).
  std::shared_ptr<Request> CopyForPresign() const;

 private:
  friend std::shared_ptr<Request> New(const zarq::Config&, const ::zarq::request::ClientInfo&,
                                      const ::zarq::request::Handlers&,
                                      std::shared_ptr<::zarq::request::Retryer>,
                                      const ::zarq::request::Operation&, AnyRecord, AnyRecord);
  zarq::base::Error SendAttempt();
  zarq::base::Error PrepareRetry();
  std::expected<std::shared_ptr<Reader>, zarq::base::Error> NextBody();
  // Makes `body` the HTTP request's body for the next attempt.
  void InstallBody(std::shared_ptr<Reader> body);
  void DebugLogRequestError(const std::string& stage, bool retrying, const zarq::base::Error& err);
  std::expected<PresignResult, zarq::base::Error> DoPresign(Duration expire, bool keep_not_hoist);

  std::shared_ptr<Reader> streaming_body_;
  Context context_;
  bool built_ = false;
  // An attempt has run: the next one starts from an empty output.
  bool attempted_ = false;
  std::shared_ptr<OffsetReader> safe_body_;
};

// Makes a request (never fails: a bad endpoint is the request's Error).
std::shared_ptr<Request> New(const zarq::Config& cfg, const ClientInfo& info,
                             const Handlers& handlers, std::shared_ptr<Retryer> retryer,
                             const Operation& op, AnyRecord params, AnyRecord data);

// User-Agent helpers.
void AddToUserAgent(Request& r, const std::string& text);
HandlerFn MakeAddToUserAgentHandler(const std::string& name, const std::string& version,
                                    const std::vector<std::string>& extra = {});
HandlerFn MakeAddToUserAgentFreeFormHandler(const std::string& text);
Option WithAppendUserAgent(const std::string& text);

// Drops a default port from the Host header (the URL keeps it).
void SanitizeHostForHeader(http::Request& r);

// A copy of the HTTP request with its own URL and a canonicalised header
// table, and no body.
std::shared_ptr<http::Request> CopyHTTPRequest(const http::Request& r);

}  // namespace zarq::request
