// The REST-XML protocol: the REST binding places the path, query and header
// members; the body members travel as one XML document (the input's
// locationName element, or the structure payload's element); answers are
// XML, or a raw payload (a stream member gets the body unread). Errors are
// decoded as the Query protocol decodes them.
//
// Thread-safety: no state; a request belongs to the thread that sends it.
#pragma once

#include "zarqsdk/zarq/request/request.h"

namespace zarq::protocol::restxml {

void Build(request::Request& r);
void Unmarshal(request::Request& r);
void UnmarshalMeta(request::Request& r);
void UnmarshalError(request::Request& r);

extern const request::NamedHandler BuildHandler;           // "zarqsdk.restxml.Build"
extern const request::NamedHandler UnmarshalHandler;       // "zarqsdk.restxml.Unmarshal"
extern const request::NamedHandler UnmarshalMetaHandler;   // "zarqsdk.restxml.UnmarshalMeta"
extern const request::NamedHandler UnmarshalErrorHandler;  // "zarqsdk.restxml.UnmarshalError"

}  // namespace zarq::protocol::restxml
