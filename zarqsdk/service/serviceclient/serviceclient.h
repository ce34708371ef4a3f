// What every service client of the SDK is built from: construction of the
// generic client from a configuration provider (NewClient), and ClientBase,
// the hand-written half of each generated client class. The operation
// methods themselves (XRequest, X, XWithContext, XPages, XPagesWithContext,
// the waiters) are generated from the service's model by
// zarqsdk/codegen/gen_operations.py into one-line calls of ClientBase's
// templates; a service adds only its package hooks and the edits of its
// own operations (RequestHooks).
//
// Thread-safety: a client is not changed after construction and may serve
// any number of threads at once; every call works on its own operation,
// paginator, request, handler lists and record copies.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/service/serviceclient/operation.h"
#include "zarqsdk/zarq/client/client.h"
#include "zarqsdk/zarq/context.h"
#include "zarqsdk/zarq/request/request.h"
#include "zarqsdk/zarq/request/waiter.h"
#include "zarqsdk/zarq/shape/make.h"

namespace zarq::service::serviceclient {

// The fixed metadata of a service.
struct Identity {
  const char* EndpointsID;  // asked of the configuration provider
  const char* ServiceName;
  const char* ServiceID;
  const char* APIVersion;
  const char* DefaultSigningName;  // when the resolved one is derived or empty
};

// The handlers a client appends to its lists: the signer to Sign and its
// wire protocol to Build, Unmarshal, UnmarshalMeta and UnmarshalError
// (and, with Streams, to BuildStream and UnmarshalStream as well).
struct Protocol {
  request::NamedHandler Sign;
  request::NamedHandler Build;
  request::NamedHandler Unmarshal;
  request::NamedHandler UnmarshalMeta;
  request::NamedHandler UnmarshalError;
  bool Streams = false;
};

// The client-initialisation hook of a service package, run on every new
// client after the protocol's handlers.
using ClientHook = void (*)(client::Client&);

// The generic client of a service: the provider's client configuration of
// id.EndpointsID (with the extra values merged over it in order), the
// signing name id.DefaultSigningName where the resolved one is derived or
// empty, the ClientInfo of id, the protocol's handlers, then the hook when
// it is set. Never fails: an endpoint that could not be resolved is the
// error of each request.
std::shared_ptr<client::Client> NewClient(client::ConfigProvider& provider,
                                          const std::vector<const zarq::Config*>& cfgs,
                                          const Identity& id, const Protocol& protocol,
                                          ClientHook init_client = nullptr);

// How a service's requests are made beyond the generic client's.
struct RequestHooks {
  // The package's request-initialisation hook, run on every new request.
  void (*Init)(request::Request&) = nullptr;
  // The edits of the service's own (the descriptor's service-specific
  // bits), run after the shared ones.
  void (*Edit)(request::Request&, const OperationDescriptor&) = nullptr;
  // The protocol's unmarshal handler, which kDiscardBody replaces.
  const request::NamedHandler* Unmarshal = nullptr;
};

class ClientBase {
 public:
  ClientBase(std::shared_ptr<client::Client> c, const RequestHooks& hooks)
      : client_(std::move(c)), hooks_(hooks) {}
  virtual ~ClientBase() = default;

  // The generic client the operations are built on, and its operations.
  const std::shared_ptr<client::Client>& Client() const { return client_; }
  std::shared_ptr<request::Request> NewRequest(const request::Operation& op,
                                               request::AnyRecord params,
                                               request::AnyRecord data) const {
    return client_->NewRequest(op, std::move(params), std::move(data));
  }
  void AddDebugHandlers() { client_->AddDebugHandlers(); }
  int MaxRetries() const { return client_->MaxRetries(); }
  Duration RetryRules(request::Request& r) const { return client_->Retryer->RetryRules(r); }
  bool ShouldRetry(request::Request& r) const { return client_->Retryer->ShouldRetry(r); }

  // A request of an operation: the generic client's, then the package's
  // request hook (but none of the operation's own edits).
  std::shared_ptr<request::Request> newRequest(const request::Operation& op,
                                               request::AnyRecord params,
                                               request::AnyRecord data) const;

 protected:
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
  zarq::base::Error Pages(const Context& ctx, std::shared_ptr<In> input, const PageFn<Out>& fn,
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
  RequestHooks hooks_;
};

}  // namespace zarq::service::serviceclient
