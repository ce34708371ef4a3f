// One signed Kvarn request (ListBuckets) with given credentials against an
// endpoint, typically the in-process fake cloud, which verifies the
// signature against the keys it knows, temporary ones included.
//
// Thread-safety: reentrant.
#pragma once

#include <memory>
#include <string>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/private/protocol/restxml/restxml.h"
#include "zarqsdk/service/kvarn/records.h"
#include "zarqsdk/zarq/client/client.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/defaults/defaults.h"
#include "zarqsdk/zarq/signer/v4/v4.h"

namespace testing_kvarncheck {

// Assembles a client for one call from the SDK's default configuration and handlers, adds the
// caller's credentials and endpoint, and sends a single request through it. The handlers added
// here sign the request, build it and decode the answer in the REST-XML protocol. The decoded
// output is dropped, so the error that Send returns is all a caller learns.
inline zarq::base::Error SignedListBuckets(std::shared_ptr<zarq::credentials::Credentials> creds,
                                           const std::string& endpoint) {
  zarq::Config cfg = zarq::defaults::Config();
  // With no retries, a refused request comes back after one attempt, and the server sees a single
  // request per call.
  cfg.WithRegion("zi-voro-1")
      .WithHTTPClient(zarq::http::NewClient())
      .WithCredentials(std::move(creds))
      .WithMaxRetries(0);
  zarq::client::ClientInfo info{.ServiceName = "kvarn",
                                .ServiceID = "Kvarn",
                                .APIVersion = "2006-03-01",
                                .Endpoint = endpoint,
                                .SigningName = "kvarn",
                                .SigningRegion = "zi-voro-1"};
  zarq::request::Handlers h = zarq::defaults::Handlers();
  // Each handler goes into the list of its own phase, so the order of these five calls does not
  // matter.
  h.Sign.PushBackNamed(zarq::signer::v4::SignRequestHandler);
  h.Build.PushBackNamed(zarq::protocol::restxml::BuildHandler);
  h.Unmarshal.PushBackNamed(zarq::protocol::restxml::UnmarshalHandler);
  h.UnmarshalMeta.PushBackNamed(zarq::protocol::restxml::UnmarshalMetaHandler);
  h.UnmarshalError.PushBackNamed(zarq::protocol::restxml::UnmarshalErrorHandler);
  auto c = zarq::client::New(cfg, info, h);
  auto r = c->NewRequest(
      zarq::request::Operation{.Name = "ListBuckets", .HTTPMethod = "GET", .HTTPPath = "/"},
      std::make_shared<zarq::service::kvarn::ListBucketsInput>(),
      std::make_shared<zarq::service::kvarn::ListBucketsOutput>());
  return r->Send();
}

}  // namespace testing_kvarncheck
