// The client of the Zarq single sign-on OIDC service: RegisterClient,
// StartDeviceAuthorization and CreateToken (which exchanges an authorization
// code, a device code or a refresh token for tokens).
//
// It speaks REST-JSON: every request is a POST whose JSON body holds the set
// members of the input; none is signed (each carries UnsignedCredentials).
// Service errors come back as the exception records of exceptions.h.
//
// For each operation X the client offers XRequest (the request and its
// output record, not yet sent), X (send) and XWithContext (send under a
// context, after applying request options). The methods, the service's
// metadata constants and the declaration of New are generated from
// zarqsdk/models/ssooidc.json (operations.h, over serviceclient::ClientBase);
// the construction and the exception-code table are written in client.cc.
// No interface lists the methods (the token provider holds the client
// through its one-method CreateTokenAPIClient).
//
// Thread-safety: a client is not changed after New and may serve any number
// of threads at once; each call works on its own copies of the client's
// configuration and handler lists.
#pragma once

#include "zarqsdk/service/ssooidc/exceptions.h"
#include "zarqsdk/service/ssooidc/operations.h"

namespace zarq::service::ssooidc {

// The result shapes of the operation families (serviceclient/operation.h).
using serviceclient::OutputAndError;
using serviceclient::RequestAndOutput;

}  // namespace zarq::service::ssooidc
