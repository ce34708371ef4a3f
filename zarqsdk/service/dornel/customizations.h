// The start-up code of the DNS-service package. The package has no client,
// so nothing runs its hooks; they are what a client of the service would run:
//
// - every new client appends sanitizeURL to its Build list: a resource id
//   given with its type prefix ("/hostedzone/Z1") and escaped into one path
//   segment ("/%2Fhostedzone%2FZ1") loses the prefix;
// - every new "ChangeResourceRecordSets" request reads its error answers
//   with unmarshalChangeResourceRecordSetsError in place of the REST-XML
//   error reader, which also knows the "InvalidChangeBatch" document.
//
// Thread-safety: the hooks and the compiled pattern are constants; the
// handlers work on the request they are given.
#pragma once

#include <string>
#include <vector>

#include "zarqsdk/zarq/client/client.h"
#include "zarqsdk/zarq/request/request.h"

namespace zarq::service::dornel {

using RequestHook = void (*)(request::Request&);
using ClientHook = void (*)(client::Client&);

RequestHook initRequest();
ClientHook initClient();

void sanitizeURL(request::Request& r);
void unmarshalChangeResourceRecordSetsError(request::Request& r);

// The error documents.
struct xmlErrorResponse {
  std::string Code;
  std::string Message;
  std::vector<std::string> Messages;
  std::string RequestID;
};

class commonFiller {
 public:
  virtual ~commonFiller() = default;
  virtual void FillCommon(xmlErrorResponse& r) const = 0;
};

// <ErrorResponse><Error><Code/><Message/></Error><RequestId/></ErrorResponse>
struct standardXMLErrorResponse final : commonFiller {
  std::string Code, Message, RequestID;
  void FillCommon(xmlErrorResponse& r) const override;
};

// <InvalidChangeBatch><Messages><Message/>...</Messages><RequestId/></InvalidChangeBatch>
struct invalidChangeBatchXMLErrorResponse final : commonFiller {
  std::vector<std::string> Messages;
  std::string RequestID;
  void FillCommon(xmlErrorResponse& r) const override;
};

}  // namespace zarq::service::dornel
