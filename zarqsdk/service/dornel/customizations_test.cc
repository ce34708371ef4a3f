// The DNS-service customizations: the URL clean-up and the error reader of
// ChangeResourceRecordSets.
#include "zarqsdk/service/dornel/customizations.h"

#include <gtest/gtest.h>

#include "zarqsdk/private/protocol/restxml/restxml.h"
#include "zarqsdk/zarq/io.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::service::dornel {
namespace {

// The hook is run on a bare client to see what it registers, and sanitizeURL is then called
// directly on a request. The id segment "%2Fhostedzone%2FZ123" has to shrink to "Z123", while the
// segments around it stay as they are.
TEST(DornelCustomization, SanitizeURLDropsEscapedTypePrefixes) {
  client::Client c;
  initClient()(c);
  // Stops the test before entries()[0] would read an empty list.
  ASSERT_EQ(c.Handlers.Build.Len(), 1);
  EXPECT_EQ(c.Handlers.Build.entries()[0].Name, "__anonymous");

  request::Request r;
  r.HTTPRequest = std::make_shared<http::Request>();
  ASSERT_EQ(r.HTTPRequest->URL.SetPath("/2013-04-01/hostedzone/%2Fhostedzone%2FZ123/rrset"),
            nullptr);
  sanitizeURL(r);
  EXPECT_EQ(r.Error, nullptr);
  // Path and EscapedPath are checked apart: a clean-up that changed only the decoded path could
  // leave the "%2F" prefix in the escaped one.
  EXPECT_EQ(r.HTTPRequest->URL.Path, "/2013-04-01/hostedzone/Z123/rrset");
  EXPECT_EQ(r.HTTPRequest->URL.EscapedPath(), "/2013-04-01/hostedzone/Z123/rrset");
}

TEST(DornelCustomization, ChangeResourceRecordSetsErrors) {
  request::Request other;
  other.Operation.Name = "ListHostedZones";
  // For any other operation the hook has to leave this generic reader in place, so its name is
  // still found at entry 0.
  other.Handlers.UnmarshalError.PushBackNamed(protocol::restxml::UnmarshalErrorHandler);
  initRequest()(other);
  EXPECT_EQ(other.Handlers.UnmarshalError.entries()[0].Name, "zarqsdk.restxml.UnmarshalError");

  struct Case {
    const char* name;
    std::string body;
    std::string code, message, request_id;
    size_t batched;  // inner errors of a batched error
  };
  // In the first case three messages become three inner errors under one fixed outer message. The
  // last two bodies hold no request id, so the failure falls back to the "rid-own" already set on
  // the request.
  const std::vector<Case> cases = {
      {"invalid change batch",
       "<InvalidChangeBatch><Messages><Message>a</Message><Message>b</Message>"
       "<Message>c</Message></Messages><RequestId>rid-b</RequestId></InvalidChangeBatch>",
       "InvalidChangeBatch", "ChangeBatch errors occurred", "rid-b", 3},
      {"standard error",
       "<ErrorResponse><Error><Code>NoSuchHostedZone</Code><Message>gone</Message></Error>"
       "<RequestId>rid-s</RequestId></ErrorResponse>",
       "NoSuchHostedZone", "gone", "rid-s", 0},
      {"empty body", "", "", "", "rid-own", 0},
      {"unknown root", "<Oops/>", "SerializationError", "failed to unmarshal error message",
       "rid-own", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    request::Request r;
    r.Operation.Name = "ChangeResourceRecordSets";
    r.RequestID = "rid-own";
    r.Handlers.UnmarshalError.PushBackNamed(protocol::restxml::UnmarshalErrorHandler);
    initRequest()(r);
    // A length of one shows that the hook replaces the generic reader. Were both in the list, the
    // second would find the body already consumed.
    ASSERT_EQ(r.Handlers.UnmarshalError.Len(), 1);
    r.HTTPResponse = std::make_shared<http::Response>();
    r.HTTPResponse->StatusCode = 400;
    r.HTTPResponse->Body = std::make_shared<NopCloser>(std::make_shared<BytesReader>(c.body));
    r.Handlers.UnmarshalError.Run(r);
    auto failure = zarq::base::As<zarqerr::RequestFailure>(r.Error);
    ASSERT_NE(failure, nullptr) << zarq::base::ErrorText(r.Error);
    EXPECT_EQ(failure->Code(), c.code);
    EXPECT_EQ(failure->Message(), c.message);
    EXPECT_EQ(failure->StatusCode(), 400);
    EXPECT_EQ(failure->RequestID(), c.request_id);
    if (c.batched > 0) {
      auto batch = zarq::base::As<zarqerr::BatchedErrors>(r.Error);
      ASSERT_NE(batch, nullptr);
      ASSERT_EQ(batch->OrigErrs().size(), c.batched);
      // Each message becomes an inner error of its own, in document order, so the first one
      // carries "a" under the batch's code.
      auto first = zarq::base::As<zarqerr::Error>(batch->OrigErrs()[0]);
      EXPECT_EQ(first->Code(), "InvalidChangeBatch");
      EXPECT_EQ(first->Message(), "a");
    }
    // The outer message is the same fixed text for a body of this kind, so the name of the
    // unexpected root, Oops, is looked for in the full error text.
    if (c.code == "SerializationError") {
      EXPECT_NE(zarq::base::ErrorText(r.Error).find("unknown error message, Oops"),
                std::string::npos);
    }
  }
}

}  // namespace
}  // namespace zarq::service::dornel
