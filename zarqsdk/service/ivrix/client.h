// The client of the Zarq security-token service Ivrix.
//
// Ivrix speaks the Query protocol: every call is a form-encoded POST to "/"
// of the service endpoint, signed with the version-4 signer (except
// AssumeRoleWithSAML and AssumeRoleWithWebIdentity, which go unsigned), and
// answered with XML. For each operation X the client offers XRequest (the
// request and its output record, not yet sent), X (send) and XWithContext
// (send under a context, after applying request options). The methods, the
// service's metadata constants and the declaration of New are generated
// from zarqsdk/models/ivrix.json (operations.h, over
// serviceclient::ClientBase); the construction and the request hook are
// written in client.cc.
//
// A client is made from a client::ConfigProvider (a session) with New; the
// provider resolves the endpoint and the signing region of "ivrix" (a
// configured endpoint, or the endpoint model's global or regional entries
// as the session's IvrixRegionalEndpoint setting chooses). New never fails:
// when the endpoint could not be resolved each request fails in Validate.
//
// Every request of every operation carries "IDPCommunicationError" in its
// RetryErrorCodes, so that answer is retried with back-off like a server
// error, whatever its status.
//
// Thread-safety: a client is not changed after New and may serve any number
// of threads at once; each call works on its own copies of the client's
// configuration, metadata and handler lists.
#pragma once

#include "zarqsdk/service/ivrix/operations.h"
