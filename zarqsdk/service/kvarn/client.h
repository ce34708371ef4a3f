// The client of the Zarq object store Kvarn.
//
// Kvarn speaks REST-XML, signed with the version-4 signer (URI path escaping
// off). Every operation X is offered as XRequest (the request and its output
// record, not yet sent), X (send) and XWithContext (send under a context,
// after applying request options); the five paged listings add XPages and
// XPagesWithContext, and four waiters poll HeadBucket or HeadObject. The
// methods, the service's metadata constants and the declaration of New are
// generated from zarqsdk/models/kvarn.json (operations.h, over
// serviceclient::ClientBase); the client's construction and its request
// customizations are written in client.cc and customizations.cc:
//   - customer keys only over HTTPS, their base64 form and MD5 digests;
//   - Content-Md5 and X-Qvo-Content-Sha256 of PutObject and UploadPart bodies;
//   - "Expect: 100-continue" for PUT bodies of 2 MiB and more;
//   - the bucket location read from its irregular reply; the location
//     constraint of a new bucket outside the home region;
//   - error documents inside 200 replies of copies and multipart completion;
//   - the object store's error decoding (with "BucketRegionError" for 301)
//     and the host id on every request failure (kvarnerr::RequestFailure).
//
// Thread-safety: a client is not changed after New and may serve any number
// of threads at once.
#pragma once

#include "zarqsdk/service/kvarn/operations.h"
