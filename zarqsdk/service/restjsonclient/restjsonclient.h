// What the REST-JSON service clients (single sign-on portal and OIDC) share:
// the generic client built from a configuration provider with the
// version-4 signer, the REST-JSON handlers and the typed-error reader over
// the service's exception-code table. Their operations are generated over
// serviceclient::ClientBase (zarqsdk/service/serviceclient).
//
// Thread-safety: a client is not changed after construction and may serve
// many threads; each request works on its own copies.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zarqsdk/private/protocol/restjson/restjson.h"
#include "zarqsdk/service/serviceclient/serviceclient.h"
#include "zarqsdk/zarq/client/client.h"

namespace zarq::service::restjsonclient {

std::shared_ptr<client::Client> New(
    client::ConfigProvider& provider, const std::vector<const zarq::Config*>& cfgs,
    const serviceclient::Identity& id,
    const std::map<std::string, protocol::restjson::ErrorConstructor>& exceptions);

}  // namespace zarq::service::restjsonclient
