// JSON-RPC over a real loopback exchange: what the server receives, and
// what the output holds afterwards.
#include "zarqsdk/private/protocol/jsonrpc/jsonrpc.h"

#include <gtest/gtest.h>

#include <mutex>

#include "zarqsdk/private/protocol/json/testdata/records.h"
#include "zarqsdk/zarq/client/client.h"
#include "zarqsdk/zarq/defaults/defaults.h"
#include "zarqsdk/zarq/http/httptest/httptest.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::protocol::jsonrpc {
namespace {

using http::httptest::Guarded;
using http::httptest::ScriptedRequest;
using http::httptest::ScriptedResponse;
using http::httptest::ScriptedServer;
using json::testdata::PutThingInput;
using json::testdata::PutThingOutput;
using json::testdata::UploadInput;

// A server that answers with a fixed reply and keeps the last request.
struct Server {
  Guarded<ScriptedRequest> last;
  // By default the reply is a 200 with no body. The Connection: close header keeps a connection
  // from being used for a second request.
  Guarded<ScriptedResponse> reply{
      ScriptedResponse{.status = 200, .headers = {{"Connection", "close"}}}};
  // The handler stores the request before it returns the reply, so `last` is filled by the time a
  // test's Send returns. It captures `this`, so a Server has to stay where it was built. It is
  // declared after the two members it uses, so it is constructed after them and destroyed before
  // them.
  ScriptedServer server{[this](const ScriptedRequest& r) {
    last = r;
    return reply.Get();
  }};
};

// A client that never retries, or with `retry` the default retry rules
// (without waiting between attempts).
std::shared_ptr<client::Client> MakeClient(const std::string& endpoint,
                                           std::string target_prefix = "Things_20240101",
                                           std::string json_version = "1.1", bool retry = false) {
  Config cfg = defaults::Config();
  cfg.WithRegion("zi-voro-1").WithHTTPClient(http::NewClient());
  if (retry) {
    cfg.WithSleepDelay([](Duration) {});
  } else {
    cfg.WithMaxRetries(0);
  }
  client::ClientInfo info{.ServiceName = "things",
                          .Endpoint = endpoint,
                          .SigningRegion = "zi-voro-1",
                          .JSONVersion = std::move(json_version),
                          .TargetPrefix = std::move(target_prefix)};
  request::Handlers h = defaults::Handlers();
  // The protocol's handlers are appended to the default lists here. The metadata handler has to
  // run before Unmarshal, which copies RequestID into the failure it builds; the "rid-2" check
  // below depends on that.
  h.Build.PushBack(&Build);
  h.Unmarshal.PushBack(&Unmarshal);
  h.UnmarshalMeta.PushBack(
      [](request::Request& r) { r.RequestID = r.HTTPResponse->Header.Get("X-Qvon-Requestid"); });
  return client::New(cfg, info, h);
}

const request::Operation kOp{.Name = "PutThing", .HTTPMethod = "POST", .HTTPPath = "/"};

// The slash and the angle bracket in the title must arrive as written, because this body is
// compared byte for byte.
TEST(JSONRPCTest, SendsTheInputAndReadsTheAnswer) {
  Server s;
  // The reply is read when a request arrives, so headers and body have to be set before Send.
  s.reply->headers.push_back({"X-Qvon-Requestid", "rid-1"});
  s.reply->body = R"({"Title":"back","Owner":{"Id":"o"},"Created":10})";
  auto in = std::make_shared<PutThingInput>();
  in->SetName("n").SetTitle("hello</>").SetCount(2).SetClientToken("tok");
  auto out = std::make_shared<PutThingOutput>();
  auto req = MakeClient(s.server.URL())->NewRequest(kOp, in, out);
  ASSERT_EQ(req->Send(), nullptr);

  EXPECT_EQ(s.last->method, "POST");
  EXPECT_EQ(s.last->body, R"({"Title":"hello</>","Count":2,"ClientToken":"tok"})");
  EXPECT_EQ(s.last->header.Get("X-Qvo-Target"), "Things_20240101.PutThing");
  EXPECT_EQ(s.last->header.Get("Content-Type"), "application/x-qvo-json-1.1");
  EXPECT_EQ(out->Title, "back");
  EXPECT_EQ(out->Owner->Id, "o");
  // The bare number 10 in the answer is taken as seconds since the Unix epoch.
  EXPECT_EQ(out->Created->UnixSeconds(), 10);
  EXPECT_EQ(req->RequestID, "rid-1");
}

// The empty prefix and empty JSON version turn off both headers that Build can add, so the server
// must see no target and the caller's own content type.
TEST(JSONRPCTest, WithoutInputSendsAnEmptyObjectAndKeepsCallerHeaders) {
  Server s;
  auto c = MakeClient(s.server.URL(), "", "");
  // Neither record is given, so ParamsFilled is false and Build keeps its initial "{}".
  auto req = c->NewRequest(kOp, {}, {});
  req->HTTPRequest->Header.Set("Content-Type", "text/mine");
  ASSERT_EQ(req->Send(), nullptr);
  EXPECT_EQ(s.last->body, "{}");
  EXPECT_FALSE(s.last->header.Has("X-Qvo-Target"));
  EXPECT_EQ(s.last->header.Get("Content-Type"), "text/mine");
}

// The stream member makes the encoder fail inside Build, so Send has to return before anything
// goes out; the server's count of zero requests shows it. The encoder's own message stays
// reachable through OrigErr, beneath the general one.
TEST(JSONRPCTest, AnInputWithoutJSONFormIsNeverSent) {
  Server s;
  auto in = std::make_shared<UploadInput>();
  in->SetBody(std::make_shared<BytesReader>("x"));
  auto req = MakeClient(s.server.URL())->NewRequest(kOp, in, {});
  zarq::base::Error err = req->Send();
  auto coded = zarq::base::As<zarqerr::Error>(err);
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->Code(), "SerializationError");
  EXPECT_EQ(coded->Message(), "failed encoding JSON RPC request");
  ASSERT_NE(coded->OrigErr(), nullptr);
  EXPECT_NE(coded->OrigErr()->Error().find("unsupported JSON value"), std::string::npos);
  EXPECT_EQ(s.server.requests(), 0u);
}

// Three bodies that cannot be decoded: a list where Title needs a string, a document that breaks
// off after its first key, and an array where the record needs an object. The status remains 200
// in the failure, since the exchange itself succeeded and only the decoding did not.
TEST(JSONRPCTest, AnAnswerThatDoesNotFitIsARequestFailure) {
  for (std::string body : {R"({"Title":[1]})", R"({"Title":)", "[]"}) {
    Server s;
    s.reply->headers.push_back({"X-Qvon-Requestid", "rid-2"});
    s.reply->body = body;
    auto out = std::make_shared<PutThingOutput>();
    auto req = MakeClient(s.server.URL())->NewRequest(kOp, {}, out);
    auto failure = zarq::base::As<zarqerr::RequestFailure>(req->Send());
    ASSERT_NE(failure, nullptr) << body;
    EXPECT_EQ(failure->Code(), "SerializationError");
    EXPECT_EQ(failure->Message(), "failed decoding JSON RPC response");
    EXPECT_EQ(failure->StatusCode(), 200);
    EXPECT_EQ(failure->RequestID(), "rid-2");
    EXPECT_NE(failure->OrigErr(), nullptr);
  }
}

// The default reply has a body of length zero. That counts as an answer with no members, unlike
// the cut-off document above, so Send succeeds.
TEST(JSONRPCTest, AnEmptyAnswerLeavesTheOutputUnset) {
  Server s;
  auto out = std::make_shared<PutThingOutput>();
  auto req = MakeClient(s.server.URL())->NewRequest(kOp, {}, out);
  ASSERT_EQ(req->Send(), nullptr);
  EXPECT_EQ(out->Title, std::nullopt);
}

// Under the default retry rules an answer that fails to decode part-way is
// tried again, and the output holds the retried answer alone.
TEST(JSONRPCTest, ADecodingFailureIsRetriedByDefault) {
  Guarded<int> answered{0};
  ScriptedServer server([&](const ScriptedRequest&) {
    // The increment yields the old count: 0 for the first attempt, which gets the bad answer, and
    // 1 for the second, which gets the good one.
    const bool first = (*answered.Lock())++ == 0;
    return ScriptedResponse{
        .status = 200,
        .body = first ? R"({"Title":"stale","Tags":["stale"],"renamed_key":5})" : R"({"Count":3})"};
  });
  auto out = std::make_shared<PutThingOutput>();
  auto req = MakeClient(server.URL(), "Things_20240101", "1.1", true)->NewRequest(kOp, {}, out);
  ASSERT_EQ(req->Send(), nullptr) << zarq::base::ErrorText(req->Error);
  EXPECT_EQ(answered.Get(), 2);
  EXPECT_EQ(out->Count, 3);
  // The second answer names only Count, so a Title or Tags found here could only be left over from
  // the first attempt.
  EXPECT_FALSE(out->Title.has_value()) << *out->Title;
  EXPECT_EQ(out->Tags, nullptr);
}

}  // namespace
}  // namespace zarq::protocol::jsonrpc
