/*
 * Builds a service's generic client and turns operation and waiter descriptors into configured
 * requests, page loops and waits. NewClient fills the handler lists once; BuildRequest then starts
 * from that client for each call, runs the package's Init hook through newRequest, and applies the
 * descriptor's shared edits before the service's own. RunPages and RunWaiter are the untemplated
 * loops behind Pages and Wait and obtain their requests through a callback. Operation edits go to
 * the request, so the client shared between calls stays as constructed.
 */
#include "zarqsdk/service/serviceclient/serviceclient.h"

#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/private/protocol/handlers.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/request/pagination.h"

namespace zarq::service::serviceclient {

std::shared_ptr<client::Client> NewClient(client::ConfigProvider& provider,
                                          const std::vector<const zarq::Config*>& cfgs,
                                          const Identity& id, const Protocol& protocol,
                                          ClientHook init_client) {
  client::Config cc = provider.ClientConfig(id.EndpointsID, cfgs);
  std::string signing_name = cc.SigningName;
  if (cc.SigningNameDerived || signing_name.empty()) signing_name = id.DefaultSigningName;
  // The provider may leave Config null; the client then starts from a default-constructed
  // configuration.
  const zarq::Config cfg = cc.Config ? cc.Config->Copy() : zarq::Config();
  client::ClientInfo info{.ServiceName = id.ServiceName,
                          .ServiceID = id.ServiceID,
                          .APIVersion = id.APIVersion,
                          .PartitionID = cc.PartitionID,
                          .Endpoint = cc.Endpoint,
                          .SigningName = signing_name,
                          .SigningRegion = cc.SigningRegion,
                          .ResolvedRegion = cc.ResolvedRegion};
  auto c = client::New(cfg, info, cc.Handlers);
  c->Handlers.Sign.PushBackNamed(protocol.Sign);
  c->Handlers.Build.PushBackNamed(protocol.Build);
  c->Handlers.Unmarshal.PushBackNamed(protocol.Unmarshal);
  c->Handlers.UnmarshalMeta.PushBackNamed(protocol.UnmarshalMeta);
  c->Handlers.UnmarshalError.PushBackNamed(protocol.UnmarshalError);
  // A streaming service reuses the same Build and Unmarshal handlers, under the same names, in its
  // two stream lists.
  if (protocol.Streams) {
    c->Handlers.BuildStream.PushBackNamed(protocol.Build);
    c->Handlers.UnmarshalStream.PushBackNamed(protocol.Unmarshal);
  }
  // Runs last, so the hook finds the protocol's handlers already in the lists and can add after
  // them or replace them by name.
  if (init_client != nullptr) init_client(*c);
  return c;
}

std::shared_ptr<request::Request> ClientBase::newRequest(const request::Operation& op,
                                                         request::AnyRecord params,
                                                         request::AnyRecord data) const {
  auto r = client_->NewRequest(op, std::move(params), std::move(data));
  if (hooks_.Init != nullptr) hooks_.Init(*r);
  return r;
}

std::shared_ptr<request::Request> ClientBase::BuildRequest(const OperationDescriptor& desc,
                                                           request::AnyRecord params,
                                                           request::AnyRecord data) const {
  // Logged when the request is built, whether or not it is sent later.
  if ((desc.Edits & OperationDescriptor::kDeprecated) != 0 && client_->Config.Logger) {
    client_->Config.Logger->Log(
        {zarq::base::Sprintf("This operation, %s, has been deprecated", desc.Name)});
  }
  request::Operation op{
      .Name = desc.Name, .HTTPMethod = desc.HTTPMethod, .HTTPPath = desc.HTTPPath};
  if (desc.Paging != nullptr) {
    auto p = std::make_shared<request::Paginator>();
    // Null slots are skipped: {"NextToken", nullptr} gives a list of one token, not two.
    for (const char* t : desc.Paging->InputTokens) {
      if (t != nullptr) p->InputTokens.emplace_back(t);
    }
    for (const char* t : desc.Paging->OutputTokens) {
      if (t != nullptr) p->OutputTokens.emplace_back(t);
    }
    p->LimitToken = desc.Paging->LimitToken;
    p->TruncationToken = desc.Paging->TruncationToken;
    op.Paginator = std::move(p);
  }
  auto r = newRequest(op, std::move(params), std::move(data));
  if ((desc.Edits & OperationDescriptor::kUnsigned) != 0) {
    r->Config.Credentials = credentials::UnsignedCredentials();
  }
  // Swap finds the handler by name, so hooks_.Unmarshal must name the handler that the protocol
  // put into the Unmarshal list. UnmarshalError is left alone, so error replies are still decoded.
  if ((desc.Edits & OperationDescriptor::kDiscardBody) != 0 && hooks_.Unmarshal != nullptr) {
    r->Handlers.Unmarshal.Swap(hooks_.Unmarshal->Name, protocol::UnmarshalDiscardBodyHandler);
  }
  if ((desc.Edits & OperationDescriptor::kContentMD5) != 0) {
    // The digest is taken over the body, so this handler has to follow the protocol's Build
    // handler, which writes that body.
    r->Handlers.Build.PushBackNamed({"contentMd5Handler", protocol::AddBodyContentMD5Handler});
  }
  // Last, so that the service's edits see the request with the shared edits already made.
  if (hooks_.Edit != nullptr) hooks_.Edit(*r, desc);
  return r;
}

zarq::base::Error ClientBase::RunPages(
    const std::function<std::shared_ptr<request::Request>()>& make,
    const std::function<bool(const request::AnyRecord& page, bool last)>& fn) {
  request::Pagination p;
  p.NewRequest = [&]() -> std::expected<std::shared_ptr<request::Request>, zarq::base::Error> {
    return make();
  };
  while (p.Next()) {
    // HasNextPage is asked after Next has fetched the page, because the fetched output decides
    // whether another follows. A false from fn leaves the loop with no error of its own; a failed
    // fetch ends it through Next, and Err reports it.
    if (!fn(p.Page(), !p.HasNextPage())) break;
  }
  return p.Err();
}

zarq::base::Error ClientBase::RunWaiter(
    const WaiterSpec& desc, const Context& ctx, const std::vector<request::WaiterOption>& options,
    std::function<std::shared_ptr<request::Request>(const std::vector<request::Option>&)> make)
    const {
  request::Waiter w;
  w.Name = desc.Name;
  w.Acceptors = desc.Acceptors;
  w.Logger = client_->Config.Logger;
  w.MaxAttempts = desc.MaxAttempts;
  w.Delay = request::ConstantWaiterDelay(std::chrono::seconds(desc.DelaySeconds));
  w.NewRequest = [make = std::move(make)](const std::vector<request::Option>& opts)
      -> std::expected<std::shared_ptr<request::Request>, zarq::base::Error> { return make(opts); };
  // Applied after the descriptor's values are set, so a caller's option can override the attempts,
  // the delay or the acceptors; moving it up would let the descriptor win.
  w.ApplyOptions(options);
  return w.WaitWithContext(ctx);
}

}  // namespace zarq::service::serviceclient
