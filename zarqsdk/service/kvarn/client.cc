#include "zarqsdk/service/kvarn/client.h"

#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/private/protocol/handlers.h"
#include "zarqsdk/private/protocol/restxml/restxml.h"
#include "zarqsdk/service/kvarn/customizations.h"
#include "zarqsdk/service/kvarn/select.h"
#include "zarqsdk/zarq/request/pagination.h"
#include "zarqsdk/zarq/signer/v4/v4.h"

namespace zarq::service::kvarn {
namespace {

// The package hooks, constants set here (so no start-up order can miss
// them): every new client runs initClient, every new request initRequest.
using ClientHook = void (*)(client::Client&);
using RequestHook = void (*)(request::Request&);
constinit const ClientHook initClient = defaultInitClientFn;
constinit const RequestHook initRequest = defaultInitRequestFn;

template <class Hook, class Arg>
void RunHook(Hook hook, Arg& arg) {
  if (hook != nullptr) hook(arg);
}

void DisableURIPathEscaping(signer::v4::Signer& s) { s.DisableURIPathEscaping = true; }

std::shared_ptr<Kvarn> newClient(const zarq::Config& cfg, const request::Handlers& handlers,
                                 const std::string& partition_id, const std::string& endpoint,
                                 const std::string& signing_region, const std::string& signing_name,
                                 const std::string& resolved_region) {
  client::ClientInfo info{.ServiceName = kServiceName,
                          .ServiceID = kServiceID,
                          .APIVersion = kAPIVersion,
                          .PartitionID = partition_id,
                          .Endpoint = endpoint,
                          .SigningName = signing_name,
                          .SigningRegion = signing_region,
                          .ResolvedRegion = resolved_region};
  auto c = client::New(cfg, info, handlers);
  c->Handlers.Sign.PushBackNamed(
      signer::v4::BuildNamedHandler(signer::v4::SignRequestHandler.Name, {DisableURIPathEscaping}));
  c->Handlers.Build.PushBackNamed(protocol::restxml::BuildHandler);
  c->Handlers.Unmarshal.PushBackNamed(protocol::restxml::UnmarshalHandler);
  c->Handlers.UnmarshalMeta.PushBackNamed(protocol::restxml::UnmarshalMetaHandler);
  c->Handlers.UnmarshalError.PushBackNamed(protocol::restxml::UnmarshalErrorHandler);
  c->Handlers.BuildStream.PushBackNamed(protocol::restxml::BuildHandler);
  c->Handlers.UnmarshalStream.PushBackNamed(protocol::restxml::UnmarshalHandler);
  RunHook(initClient, *c);
  return std::make_shared<Kvarn>(std::move(c));
}

// WriteGetObjectResponse: signed over an unsigned payload, its host
// prefixed with the request route and then checked.
void EditWriteGetObjectResponse(request::Request& r) {
  r.Handlers.Sign.RemoveByName(signer::v4::SignRequestHandler.Name);
  r.Handlers.Sign.PushFrontNamed({"v4.CustomSignerHandler", [](request::Request& req) {
                                    signer::v4::SignSDKRequestWithCurrentTime(
                                        req, [] { return std::chrono::system_clock::now(); },
                                        {signer::v4::WithUnsignedPayload});
                                  }});
  r.Handlers.Unmarshal.Swap(protocol::restxml::UnmarshalHandler.Name,
                            protocol::UnmarshalDiscardBodyHandler);
  auto params = r.Params;
  r.Handlers.Build.PushBackNamed(protocol::NewHostPrefixHandler("{RequestRoute}.", [params] {
    return std::map<std::string, std::string>{
        {"RequestRoute", writeGetObjectResponseRoute(params)}};
  }));
  r.Handlers.Build.PushBackNamed(protocol::ValidateEndpointHostHandler);
}

}  // namespace

std::shared_ptr<Kvarn> New(client::ConfigProvider& provider,
                           const std::vector<const zarq::Config*>& cfgs) {
  client::Config cc = provider.ClientConfig(kServiceName, cfgs);
  std::string signing_name = cc.SigningName;
  if (cc.SigningNameDerived || signing_name.empty()) signing_name = kDefaultSigningName;
  const zarq::Config cfg = cc.Config ? cc.Config->Copy() : zarq::Config();
  return newClient(cfg, cc.Handlers, cc.PartitionID, cc.Endpoint, cc.SigningRegion, signing_name,
                   cc.ResolvedRegion);
}

std::shared_ptr<request::Request> KvarnBase::newRequest(const request::Operation& op,
                                                        request::AnyRecord params,
                                                        request::AnyRecord data) const {
  auto r = client_->NewRequest(op, std::move(params), std::move(data));
  RunHook(initRequest, *r);
  return r;
}

std::shared_ptr<request::Request> KvarnBase::BuildRequest(const OperationDescriptor& desc,
                                                          request::AnyRecord params,
                                                          request::AnyRecord data) const {
  if ((desc.Edits & OperationDescriptor::kDeprecated) != 0 && client_->Config.Logger) {
    client_->Config.Logger->Log(
        {zarq::base::Sprintf("This operation, %s, has been deprecated", desc.Name)});
  }
  request::Operation op{
      .Name = desc.Name, .HTTPMethod = desc.HTTPMethod, .HTTPPath = desc.HTTPPath};
  if (desc.Paging != nullptr) {
    auto p = std::make_shared<request::Paginator>();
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
  if ((desc.Edits & OperationDescriptor::kWriteGetObjectResponse) != 0) {
    EditWriteGetObjectResponse(*r);
  } else if ((desc.Edits & OperationDescriptor::kDiscardBody) != 0) {
    r->Handlers.Unmarshal.Swap(protocol::restxml::UnmarshalHandler.Name,
                               protocol::UnmarshalDiscardBodyHandler);
  }
  if ((desc.Edits & OperationDescriptor::kEventStream) != 0) EditSelectObjectContentRequest(*r);
  if ((desc.Edits & OperationDescriptor::kContentMD5) != 0) {
    r->Handlers.Build.PushBackNamed({"contentMd5Handler", protocol::AddBodyContentMD5Handler});
  }
  return r;
}

zarq::base::Error KvarnBase::RunPages(
    const std::function<std::shared_ptr<request::Request>()>& make,
    const std::function<bool(const request::AnyRecord& page, bool last)>& fn) {
  request::Pagination p;
  p.NewRequest = [&]() -> std::expected<std::shared_ptr<request::Request>, zarq::base::Error> {
    return make();
  };
  while (p.Next()) {
    if (!fn(p.Page(), !p.HasNextPage())) break;
  }
  return p.Err();
}

zarq::base::Error KvarnBase::RunWaiter(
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
  w.ApplyOptions(options);
  return w.WaitWithContext(ctx);
}

}  // namespace zarq::service::kvarn
