// The client of the Zarq single sign-on portal.
//
// The portal hands out the credentials of one role in one account for the
// access token of a single sign-on login (GetRoleCredentials), lists the
// accounts of the token and its roles in an account (paged), and ends the
// token's portal session (Logout). It speaks REST-JSON: no request is signed
// (each carries UnsignedCredentials), the access token travels in the header
// "x-qvo-sso_bearer_token", every other input member is a query parameter,
// and answers are JSON. Service errors come back as the exception records of
// exceptions.h.
//
// For each operation X the client offers XRequest (the request and its
// output record, not yet sent), X (send) and XWithContext (send under a
// context, after applying request options); the paged operations add
// XPages and XPagesWithContext. The methods, the service's metadata
// constants and the declaration of New are generated from
// zarqsdk/models/sso.json (operations.h, over serviceclient::ClientBase);
// the construction and the exception-code table are written in client.cc.
//
// Thread-safety: a client is not changed after New and may serve any number
// of threads at once; each call works on its own copies of the client's
// configuration and handler lists.
#pragma once

#include "zarqsdk/service/sso/exceptions.h"
#include "zarqsdk/service/sso/operations.h"
