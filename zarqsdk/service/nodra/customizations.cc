/*
 * Adjusts a request by its operation name before it is built. customizeRequest either queues
 * fillPresignedURL in the request's own Build list or swaps the retry policy. When the build runs,
 * fillPresignedURL derives a second request from copies of the input, config, client info and
 * handlers, presigns it and stores the URL in the first input. Failures are left in r.Error.
 */
#include "zarqsdk/service/nodra/customizations.h"

#include "zarqsdk/zarq/endpoints/endpoints.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"
#include "zarqsdk/zarq/zarqutil/zarqutil.h"

namespace zarq::service::nodra {
namespace {

using namespace std::chrono_literals;

constinit const RequestHook kInitRequest = customizeRequest;
constinit const ClientHook kInitClient = nullptr;

// Log level bits that together ask for deprecation logging.
constexpr uint32_t kLogDeprecatedMask = 0x1020;

}  // namespace

RequestHook initRequest() { return kInitRequest; }
ClientHook initClient() { return kInitClient; }

const request::NamedHandler fillPresignedURLHandler{"nodraCopySnapshotPresignedUrl",
                                                    fillPresignedURL};

void customizeRequest(request::Request& r) {
  const std::string& op = r.Operation.Name;
  // At the front, the handler runs before the protocol's Build handler serialises the input, so
  // the fields it fills reach the body.
  if (op == "CopySnapshot") r.Handlers.Build.PushFrontNamed(fillPresignedURLHandler);
  if (!r.Config.Retryer &&
      (op == "ModifyNetworkInterfaceAttribute" || op == "AssignPrivateIpAddresses")) {
    // Unset and -1 both give 3 retries, while an explicit 0 stays 0.
    const int max = r.Config.MaxRetries.value_or(-1);
    auto retryer = std::make_shared<client::DefaultRetryer>(max == -1 ? 3 : max);
    retryer->MinRetryDelay = 1s;
    retryer->MinThrottleDelay = 1s;
    retryer->MaxRetryDelay = 8s;
    retryer->MaxThrottleDelay = 8s;
    r.Retryer = std::move(retryer);
  }
}

void fillPresignedURL(request::Request& r) {
  if (!r.ParamsFilled()) return;
  auto in = r.Params.As<CopySnapshotInput>();
  // A URL from the caller ends the work here, before DestinationRegion is touched.
  if (!in || in->PresignedUrl) return;
  // Set before the copy is taken, so the presigned request carries the destination as well.
  in->DestinationRegion = r.Config.Region.value_or("");

  auto copy = zarqutil::CopyOf(*in);
  zarq::Config cfg = r.Config.Copy();
  cfg.Endpoint = "";
  // Always engaged, even if empty, which the dereference in the EndpointFor call relies on.
  cfg.Region = in->SourceRegion.value_or("");

  if (!r.Config.EndpointResolver) {
    r.Error = zarqerr::New("MissingEndpoint",
                           "'Endpoint' configuration is required for this service", nullptr);
    return;
  }
  const bool log_deprecated =
      (LogLevelValue(r.Config.LogLevel) & kLogDeprecatedMask) == kLogDeprecatedMask;
  const endpoints::OptionFn opt = [&](endpoints::Options& o) {
    o.DisableSSL = cfg.DisableSSL.value_or(false);
    o.UseDualStack = cfg.UseDualStack.value_or(false);
    o.UseDualStackEndpoint = cfg.UseDualStackEndpoint;
    o.UseFIPSEndpoint = cfg.UseFIPSEndpoint;
    o.Logger = r.Config.Logger;
    o.LogDeprecated = log_deprecated;
  };
  auto resolved = r.Config.EndpointResolver->EndpointFor(
      r.ClientInfo.ServiceName, *cfg.Region, std::span<const endpoints::OptionFn>(&opt, 1));
  if (!resolved) {
    r.Error = resolved.error();
    return;
  }
  request::ClientInfo info = r.ClientInfo;
  info.Endpoint = resolved->URL;
  info.SigningRegion = resolved->SigningRegion;
  request::Handlers handlers = r.Handlers.Copy();
  // Without this the copy, which has no PresignedUrl, would presign a copy of itself without end.
  handlers.Build.RemoveByName(fillPresignedURLHandler.Name);

  auto presign = request::New(cfg, info, handlers, r.Retryer, r.Operation, copy, r.Data);
  auto url = presign->Presign(5min);
  if (!url) {
    r.Error = url.error();
    return;
  }
  in->PresignedUrl = std::move(*url);
}

}  // namespace zarq::service::nodra
