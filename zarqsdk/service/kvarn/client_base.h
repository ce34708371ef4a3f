// The hand-written half of the Kvarn client: the generic client it is built
// on, its request factory (with the per-request customizations) and the
// shapes of code that every generated operation method calls (MakeRequest,
// Send, SendWithContext, Pages, Wait). The methods themselves are generated
// from the model's operations and waiters into operations.h and
// operations_<i>.cc; client.h declares New.
//
// Thread-safety: a client is not changed after construction and may serve
// any number of threads at once; every call works on its own operation,
// paginator, request, handler lists and record copies.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/client/client.h"
#include "zarqsdk/zarq/context.h"
#include "zarqsdk/zarq/request/request.h"
#include "zarqsdk/zarq/request/waiter.h"
#include "zarqsdk/zarq/shape/make.h"

namespace zarq::service::kvarn {

inline constexpr char kServiceName[] = "kvarn";  // also the endpoints id
inline constexpr char kServiceID[] = "Kvarn";
inline constexpr char kAPIVersion[] = "2006-03-01";
inline constexpr char kDefaultSigningName[] = "kvarn";

// The paging of an operation: up to two input and output tokens (unused
// slots are null), the limit and the truncation token ("" for none).
struct PagingSpec {
  const char* InputTokens[2];
  const char* OutputTokens[2];
  const char* LimitToken;
  const char* TruncationToken;
};

// One row of the operations table.
struct OperationDescriptor {
  enum Edit : uint8_t {
    kDiscardBody = 1 << 0,             // the reply body is read and dropped
    kContentMD5 = 1 << 1,              // "contentMd5Handler" at the back of Build
    kDeprecated = 1 << 2,              // a deprecation line for every request built
    kWriteGetObjectResponse = 1 << 3,  // unsigned payload, host prefix, host check
    kEventStream = 1 << 4,             // the answer is a stream of events (select.h)
  };
  const char* Name;
  const char* HTTPMethod;
  const char* HTTPPath;
  unsigned Edits;
  const PagingSpec* Paging;
};

// One waiter: its name, attempts, the constant pause and the acceptors.
struct WaiterSpec {
  const char* Name;
  int MaxAttempts;
  int DelaySeconds;
  std::vector<request::WaiterAcceptor> Acceptors;
};

class KvarnBase {
 public:
  explicit KvarnBase(std::shared_ptr<client::Client> c) : client_(std::move(c)) {}
  virtual ~KvarnBase() = default;

  // The generic client the operations are built on.
  const std::shared_ptr<client::Client>& Client() const { return client_; }
  void AddDebugHandlers() { client_->AddDebugHandlers(); }
  int MaxRetries() const { return client_->MaxRetries(); }

  // A request of an operation: the generic client's, then the per-request
  // customizations (but none of the operation's own edits).
  std::shared_ptr<request::Request> newRequest(const request::Operation& op,
                                               request::AnyRecord params,
                                               request::AnyRecord data) const;

 protected:
  template <class Out>
  using RequestAndOutput = std::pair<std::shared_ptr<request::Request>, std::shared_ptr<Out>>;
  template <class Out>
  using OutputAndError = std::pair<std::shared_ptr<Out>, zarq::base::Error>;

  // XRequest: the request of `op` over `input` (an empty one when null) and
  // a fresh output record.
  template <class Out, class In>
  RequestAndOutput<Out> MakeRequest(const OperationDescriptor& op,
                                    std::shared_ptr<In> input) const {
    if (!input) input = shape::NewRecord<In>();
    auto output = shape::NewRecord<Out>();
    auto r = BuildRequest(op, request::AnyRecord(input), request::AnyRecord(output));
    return {std::move(r), std::move(output)};
  }

  // X: sends and returns the output record with Send's result.
  template <class Out>
  static OutputAndError<Out> Send(RequestAndOutput<Out> ro) {
    zarq::base::Error err = ro.first->Send();
    return {std::move(ro.second), std::move(err)};
  }

  // XWithContext: attaches the context, applies the options, sends.
  template <class Out>
  static OutputAndError<Out> SendWithContext(RequestAndOutput<Out> ro, const Context& ctx,
                                             const std::vector<request::Option>& options) {
    ro.first->SetContext(ctx);
    ro.first->ApplyOptions(options);
    return Send(std::move(ro));
  }

  // XPagesWithContext: one request per page, each over a shallow copy of
  // the caller's record (never the record itself).
  template <class Out, class In, class Maker>
  zarq::base::Error Pages(const Context& ctx, std::shared_ptr<In> input,
                          const std::function<bool(std::shared_ptr<Out>, bool)>& fn,
                          const std::vector<request::Option>& options, Maker make) const {
    return RunPages(
        [&]() {
          std::shared_ptr<In> copy = input ? shape::CopyRecord(*input) : nullptr;
          std::shared_ptr<request::Request> r = make(std::move(copy)).first;
          r->SetContext(ctx);
          r->ApplyOptions(options);
          return r;
        },
        [&](const request::AnyRecord& page, bool last) { return fn && fn(page.As<Out>(), last); });
  }

  // WaitUntilXWithContext: the waiter of `desc`, the options applied, run
  // under `ctx`; every attempt over its own shallow copy of `input`.
  template <class In, class Maker>
  zarq::base::Error Wait(const WaiterSpec& desc, const Context& ctx, std::shared_ptr<In> input,
                         const std::vector<request::WaiterOption>& options, Maker make) const {
    return RunWaiter(desc, ctx, options,
                     [input, make, ctx](const std::vector<request::Option>& opts) {
                       std::shared_ptr<In> copy = input ? shape::CopyRecord(*input) : nullptr;
                       std::shared_ptr<request::Request> r = make(std::move(copy));
                       r->SetContext(ctx);
                       r->ApplyOptions(opts);
                       return r;
                     });
  }

 private:
  std::shared_ptr<request::Request> BuildRequest(const OperationDescriptor& op,
                                                 request::AnyRecord params,
                                                 request::AnyRecord data) const;
  static zarq::base::Error RunPages(
      const std::function<std::shared_ptr<request::Request>()>& make,
      const std::function<bool(const request::AnyRecord& page, bool last)>& fn);
  zarq::base::Error RunWaiter(
      const WaiterSpec& desc, const Context& ctx, const std::vector<request::WaiterOption>& options,
      std::function<std::shared_ptr<request::Request>(const std::vector<request::Option>&)> make)
      const;

  std::shared_ptr<client::Client> client_;
};

}  // namespace zarq::service::kvarn
