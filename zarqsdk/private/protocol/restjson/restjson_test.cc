// REST-JSON over a real loopback exchange: the request as the server sees
// it, the output filled from headers, status and body, and every error form.
#include "zarqsdk/private/protocol/restjson/restjson.h"

#include <gtest/gtest.h>

#include <mutex>

#include "zarqsdk/private/protocol/json/testdata/records.h"
#include "zarqsdk/zarq/client/client.h"
#include "zarqsdk/zarq/defaults/defaults.h"
#include "zarqsdk/zarq/http/httptest/httptest.h"
#include "zarqsdk/zarq/shape/ops.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"
#include "zarqsdk/zarq/zarqutil/prettify.h"

namespace zarq::protocol::restjson {
namespace {

using http::httptest::Guarded;
using http::httptest::ScriptedRequest;
using http::httptest::ScriptedResponse;
using http::httptest::ScriptedServer;
using json::testdata::DeleteThingInput;
using json::testdata::DeleteThingOutput;
using json::testdata::GetBlobInput;
using json::testdata::GetBlobOutput;
using json::testdata::ListThingsInput;
using json::testdata::ListThingsOutput;
using json::testdata::Owner;
using json::testdata::PutOwnerInput;
using json::testdata::PutOwnerOutput;
using json::testdata::PutThingInput;
using json::testdata::PutThingOutput;

// A typed service error as a service client declares it: a record with
// field tags that is also the request failure it stands for.
class InvalidRequestException final : public shape::Record, public zarqerr::RequestFailure {
 public:
  InvalidRequestException() = default;
  // The status code and request id are not members of the record, so they are kept from the
  // metadata for StatusCode and RequestID to return.
  explicit InvalidRequestException(const ResponseMetadata& meta) : meta_(meta) {}

  std::optional<std::string> Error_;
  std::optional<std::string> Message_;
  std::optional<std::string> Reason;

  static const shape::RecordDesc kDescriptor;
  const shape::RecordDesc& Descriptor() const override { return kDescriptor; }
  std::string String() const override { return zarqutil::Prettify(*this); }

  std::string Code() const override { return "InvalidRequestException"; }
  // The member is optional because a document may leave it out; the interface wants a plain
  // string, so an absent message reads as empty.
  std::string Message() const override { return Message_.value_or(""); }
  zarq::base::Error OrigErr() const override { return nullptr; }
  std::string RequestID() const override { return meta_.RequestID; }
  int StatusCode() const override { return meta_.StatusCode; }
  std::string Error() const override {
    return zarqerr::SprintError(Code(), Message(), "", nullptr);
  }

 private:
  ResponseMetadata meta_;
};

constexpr shape::Tag kMarkerPairs[] = {{"type", "structure"}};
constexpr shape::Tag kErrorPairs[] = {{"locationName", "error"}, {"type", "string"}};
constexpr shape::Tag kMessagePairs[] = {{"locationName", "message"}, {"type", "string"}};
// Bound to a header, unlike the other two members: the value comes from the REST step that follows
// the JSON one, not from the error document.
constexpr shape::Tag kReasonPairs[] = {
    {"location", "header"}, {"locationName", "X-Reason"}, {"type", "string"}};
constexpr auto kMarker = shape::EncodeTags<kMarkerPairs>();
constexpr auto kErrorTags = shape::EncodeTags<kErrorPairs>();
constexpr auto kMessageTags = shape::EncodeTags<kMessagePairs>();
constexpr auto kReasonTags = shape::EncodeTags<kReasonPairs>();
// The member names carry an underscore to stay apart from the Error and Message methods. The
// document keys come from the locationName tags, so Error_ is filled from "error" and Message_
// from "message".
constinit const shape::Member kErrorMembers[] = {
    shape::Member::Make("Error_", &shape::kStringType,
                        &shape::SlotOf<&InvalidRequestException::Error_>,
                        shape::Tags(kErrorTags.data())),
    shape::Member::Make("Message_", &shape::kStringType,
                        &shape::SlotOf<&InvalidRequestException::Message_>,
                        shape::Tags(kMessageTags.data())),
    shape::Member::Make("Reason", &shape::kStringType,
                        &shape::SlotOf<&InvalidRequestException::Reason>,
                        shape::Tags(kReasonTags.data())),
};
constinit const shape::RecordDesc InvalidRequestException::kDescriptor{
    .name = "InvalidRequestException",
    .tags = shape::Tags(kMarker.data()),
    .members = shape::MemberList::Of<kErrorMembers>(),
    .make = &shape::MakeRecord<InvalidRequestException>,
};

// A scripted server that records the last request and answers with whatever reply holds at that
// moment, so a test can change the reply between calls. The handler captures this, so an instance
// must stay where it was built.
struct Server {
  Guarded<ScriptedRequest> last;
  Guarded<ScriptedResponse> reply{ScriptedResponse{.status = 200}};
  // Declared last on purpose: members are built in order and destroyed in reverse, so last and
  // reply exist before the handler can run and outlive the server that calls it.
  ScriptedServer server{[this](const ScriptedRequest& r) {
    last = r;
    return reply.Get();
  }};
};

// A client that never retries, or with `retry` the default retry rules
// (without waiting between attempts).
std::shared_ptr<client::Client> MakeClient(const std::string& endpoint, bool retry = false) {
  Config cfg = defaults::Config();
  cfg.WithRegion("zi-voro-1").WithHTTPClient(http::NewClient());
  if (retry) {
    cfg.WithSleepDelay([](Duration) {});
  } else {
    // Without retries one Send makes one attempt, so a failing answer reaches the test as it is
    // and the recorded request is the one from that attempt.
    cfg.WithMaxRetries(0);
  }
  client::ClientInfo info{
      .ServiceName = "things", .Endpoint = endpoint, .SigningRegion = "zi-voro-1"};
  request::Handlers h = defaults::Handlers();
  h.Build.PushBackNamed(BuildHandler);
  h.Unmarshal.PushBackNamed(UnmarshalHandler);
  h.UnmarshalMeta.PushBackNamed(UnmarshalMetaHandler);
  // Only one code is registered here. Any other code ends in the generic request failure, which is
  // what ErrorCodesAndMessages relies on.
  h.UnmarshalError.PushBackNamed(
      NewUnmarshalErrorHandler(NewUnmarshalTypedError({{"InvalidRequestException",
                                                        TypedErrorOf<InvalidRequestException>()}}))
          ->NamedHandler());
  return client::New(cfg, info, h);
}

request::Operation Op(std::string name, std::string method, std::string path) {
  return request::Operation{
      .Name = std::move(name), .HTTPMethod = std::move(method), .HTTPPath = std::move(path)};
}

TEST(RestJSONTest, BindsLocationsAndSendsTheRestAsJSON) {
  Server s;
  // Status 201 rather than the default 200, so that the check of out->Status cannot pass on the
  // default reply.
  s.reply = ScriptedResponse{
      .status = 201,
      .headers = {{"X-Trace", "back"},
                  {"X-Qvo-Meta-Color", "blue"},
                  {"X-Qvon-Requestid", "rid-7"},
                  {"Content-Type", "application/json"}},
      .body =
          R"({"Title":"made","Created":2.5,"Tags":["a"],"Labels":{"k":"v"},"Owner":{"Id":"o"}})"};
  // The values are picked to need work on the way out: a space and a slash in the path label, and
  // blanks around the trace header.
  auto in = std::make_shared<PutThingInput>();
  in->SetName("a b/c").SetMode("fast").SetTrace(" t-1 ").SetTitle("T").SetCount(3).SetClientToken(
      "tok");
  in->SetMeta(std::make_shared<std::map<std::string, std::optional<std::string>>>(
      std::map<std::string, std::optional<std::string>>{{"color", "red"}}));
  auto out = std::make_shared<PutThingOutput>();
  // The path template has a query key of its own, "versioned", which has to be merged with the
  // query member Mode.
  auto req = MakeClient(s.server.URL())
                 ->NewRequest(Op("PutThing", "POST", "/things/{Name}?versioned"), in, out);
  ASSERT_EQ(req->Send(), nullptr);

  EXPECT_EQ(s.last->method, "POST");
  // The slash inside the label is escaped to %2F, so it does not split the path, and the space
  // becomes %20. The bare key "versioned" comes out with an empty value, after "mode".
  EXPECT_EQ(s.last->target, "/things/a%20b%2Fc?mode=fast&versioned=");
  EXPECT_EQ(s.last->header.Get("X-Trace"), "t-1");
  EXPECT_EQ(s.last->header.Get("X-Qvo-Meta-Color"), "red");
  EXPECT_EQ(s.last->header.Get("Content-Type"), "application/json");
  // The body is built by the jsonrpc code, but this header must not come along with it.
  EXPECT_FALSE(s.last->header.Has("X-Qvo-Target"));
  // Only members without a location are in the body. Name, Mode, Trace and Meta went into the
  // path, query and headers and must not be repeated here.
  EXPECT_EQ(s.last->body, R"({"Title":"T","Count":3,"ClientToken":"tok"})");

  EXPECT_EQ(req->RequestID, "rid-7");
  EXPECT_EQ(out->Status, 201);
  EXPECT_EQ(out->Trace, "back");
  ASSERT_NE(out->Meta, nullptr);
  // The header prefix "X-Qvo-Meta-" is removed and the rest is the key in the case it has in the
  // header, so it is "Color" here though the request was given "color".
  EXPECT_EQ(out->Meta->at("Color"), "blue");
  EXPECT_EQ(out->Title, "made");
  // The timestamp travels as seconds with a fraction: 2.5 is 2500 milliseconds.
  EXPECT_EQ(out->Created->UnixMilliseconds(), 2500);
  EXPECT_EQ((*out->Tags)[0], "a");
  EXPECT_EQ(out->Labels->at("k"), "v");
  EXPECT_EQ(out->Owner->Id, "o");
}

TEST(RestJSONTest, BodiesByPayloadKind) {
  // One server and one client serve all four exchanges. The reply keeps its earlier fields unless
  // a step overwrites them, so each step sets the body it needs.
  Server s;
  auto c = MakeClient(s.server.URL());

  // Every member in the query: the body is still an empty object.
  auto list = std::make_shared<ListThingsInput>();
  list->SetMode("m");
  auto listed = std::make_shared<ListThingsOutput>();
  s.reply->body = R"({"Things":[{"Id":"1"},{"Id":"2"}],"NextToken":"n"})";
  ASSERT_EQ(c->NewRequest(Op("ListThings", "POST", "/things"), list, listed)->Send(), nullptr);
  EXPECT_EQ(s.last->body, "{}");
  EXPECT_EQ(s.last->header.Get("Content-Type"), "application/json");
  EXPECT_EQ(listed->Things->size(), 2u);

  // nopayload: no body and no content type.
  auto del = std::make_shared<DeleteThingInput>();
  del->SetName("x");
  // The previous step left a JSON list in the reply. An empty body must also be accepted by the
  // JSON reader, since the output has no payload.
  s.reply->body = "";
  ASSERT_EQ(c->NewRequest(Op("DeleteThing", "DELETE", "/things/{Name}"), del,
                          std::make_shared<DeleteThingOutput>())
                ->Send(),
            nullptr);
  EXPECT_EQ(s.last->body, "");
  EXPECT_FALSE(s.last->header.Has("Content-Type"));

  // A structure payload is the whole body, both ways.
  auto put = std::make_shared<PutOwnerInput>();
  put->SetTrace("t").SetOwner(
      std::make_shared<Owner>(Owner().SetId("me").SetSince(shape::Time::Unix(5))));
  auto got = std::make_shared<PutOwnerOutput>();
  s.reply->body = R"({"Id":"you","DisplayName":"Y"})";
  ASSERT_EQ(c->NewRequest(Op("PutOwner", "PUT", "/owner"), put, got)->Send(), nullptr);
  // The owner's members stand at the top level, with no "Owner" key around them, and the time is
  // written as the whole number 5. Trace is bound to a header and so is not in the body.
  EXPECT_EQ(s.last->body, R"({"Id":"me","Since":5})");
  EXPECT_EQ(s.last->header.Get("X-Trace"), "t");
  EXPECT_EQ(got->Owner->Id, "you");
  EXPECT_EQ(got->Owner->DisplayName, "Y");

  // A byte payload travels raw, both ways.
  auto blob = std::make_shared<GetBlobInput>();
  // Starts like a JSON object and has a zero byte inside, so both treating it as JSON and stopping
  // at the zero would show.
  blob->SetData({'{', 0, 'x'});
  auto blob_out = std::make_shared<GetBlobOutput>();
  // The length is given because the data starts with a zero byte, where a plain C string would
  // end: two control bytes and the eight characters of "not json" make 10.
  s.reply->body = std::string("\x00\x01not json", 10);
  // Assigning the whole header list sets the content type that the output's ContentType member is
  // checked against below.
  s.reply->headers = {{"Content-Type", "application/octet-stream"}};
  ASSERT_EQ(c->NewRequest(Op("GetBlob", "POST", "/blob"), blob, blob_out)->Send(), nullptr);
  // Three bytes: the brace, the zero written as an octal escape, and the letter x.
  EXPECT_EQ(s.last->body, std::string("{\0x", 3));
  EXPECT_NE(s.last->header.Get("Content-Type"), "application/json");
  EXPECT_EQ(std::string(blob_out->Data->begin(), blob_out->Data->end()),
            std::string("\x00\x01not json", 10));
  EXPECT_EQ(blob_out->ContentType, "application/octet-stream");
}

// One error answer and the code and message expected from it; name only labels failed checks.
struct ErrorCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string code;
  std::string message;
};

TEST(RestJSONTest, ErrorCodesAndMessages) {
  // The first body is not JSON, so the case fails with a decoding error if the body is read in
  // spite of both headers. The "Gone" case also spells its key "Message", which shows that the
  // generic document is matched without regard to case too. The last case has nothing to read and
  // still has to give a request failure, with an empty code and message.
  const ErrorCase cases[] = {
      {"headers win, body unread",
       {{"X-Qvon-Errortype", "Throttled:http://internal/"}, {"X-Qvon-Errormessage", "slow down"}},
       "not json at all",
       "Throttled",
       "slow down"},
      {"type with a namespace",
       {},
       R"({"__type":"zarq.things#Conflict","message":"busy"})",
       "Conflict",
       "busy"},
      {"code when type is empty", {}, R"({"__type":"","code":"Gone","Message":"m"})", "Gone", "m"},
      {"type before code", {}, R"({"code":"Second","__type":"First"})", "First", ""},
      {"header code, body message",
       {{"X-Qvon-Errortype", "FromHeader"}},
       R"({"__type":"FromBody","message":"from body"})",
       "FromHeader",
       "from body"},
      {"empty body, no headers", {}, "", "", ""},
  };
  for (const ErrorCase& c : cases) {
    // A fresh server for each case, so no reply or recorded request carries over.
    Server s;
    s.reply = ScriptedResponse{.status = 409, .headers = c.headers, .body = c.body};
    // Added to the case's own headers, because the assignment above replaced the whole reply.
    s.reply->headers.push_back({"X-Qvon-Requestid", "rid-e"});
    auto req =
        MakeClient(s.server.URL())
            ->NewRequest(Op("ListThings", "POST", "/things"), std::make_shared<ListThingsInput>(),
                         std::make_shared<ListThingsOutput>());
    zarq::base::Error err = req->Send();
    auto failure = zarq::base::As<zarqerr::RequestFailure>(err);
    // An assertion ends the whole test rather than this case, which is needed as the lines below
    // dereference the pointer.
    ASSERT_NE(failure, nullptr) << c.name;
    EXPECT_EQ(failure->Code(), c.code) << c.name;
    EXPECT_EQ(failure->Message(), c.message) << c.name;
    // A null cause marks an error the service reported; an answer that could not be decoded would
    // carry its decoding failure here.
    EXPECT_EQ(failure->OrigErr(), nullptr) << c.name;
    EXPECT_EQ(failure->StatusCode(), 409) << c.name;
    EXPECT_EQ(failure->RequestID(), "rid-e") << c.name;
  }
}

TEST(RestJSONTest, KnownCodesGiveTypedErrors) {
  // The member is tagged "message", and all three spellings must fill it.
  for (std::string key : {"message", "Message", "MESSAGE"}) {
    Server s;
    // No error headers are sent, so the code has to come from the body. That means the body is
    // read twice: once to find the code and once to fill the typed record. The key is spliced in
    // between two raw strings, giving for example "MESSAGE":"field Name is wrong".
    s.reply = ScriptedResponse{
        .status = 400,
        .headers = {{"X-Qvon-Requestid", "rid-t"}, {"X-Reason", "bad-field"}},
        .body = R"({"__type":"InvalidRequestException","error":"invalid_request",")" + key +
                R"(":"field Name is wrong"})"};
    auto req = MakeClient(s.server.URL())
                   ->NewRequest(Op("ListThings", "POST", "/things"), {},
                                std::make_shared<ListThingsOutput>());
    zarq::base::Error err = req->Send();
    auto typed = zarq::base::As<InvalidRequestException>(err);
    // The null check comes first because the checks below dereference the typed error; the error's
    // text is printed to show what came back instead.
    ASSERT_NE(typed, nullptr) << key << ": " << zarq::base::ErrorText(err);
    EXPECT_EQ(typed->Message(), "field Name is wrong") << key;
    EXPECT_EQ(typed->Error_, "invalid_request");
    // Comes from the X-Reason header, so it shows that the header members are read after the body
    // has filled the others.
    EXPECT_EQ(typed->Reason, "bad-field");
    // Status and request id reach the error through its constructor, not through the record's
    // members.
    EXPECT_EQ(typed->StatusCode(), 400);
    EXPECT_EQ(typed->RequestID(), "rid-t");
    EXPECT_EQ(zarqerr::CodeOf(err), "InvalidRequestException");
  }
}

TEST(RestJSONTest, UndecodableErrorBodiesKeepTheirBytes) {
  // The first three bodies fail while the code and message are looked for: one is not JSON, one
  // has a number for the type, one has an array for the message. The last passes that step, since
  // the generic document has no "error" field, and fails only when the typed record, whose Error_
  // is a string, meets the number 5.
  struct Case {
    std::string body;
    std::string cause_message;  // the message of the UnmarshalError cause, or "" for another cause
  } cases[] = {
      {"<html>oops</html>", "failed to decode response body"},
      {R"({"__type":7})", "failed to decode response body"},
      {R"({"__type":"InvalidRequestException","message":["x"]})", "failed to decode response body"},
      {R"({"__type":"InvalidRequestException","error":5})", ""},  // fits only the code
  };
  for (const Case& c : cases) {
    Server s;
    s.reply =
        ScriptedResponse{.status = 500, .headers = {{"X-Qvon-Requestid", "rid-u"}}, .body = c.body};
    auto req = MakeClient(s.server.URL())
                   ->NewRequest(Op("ListThings", "POST", "/things"), {},
                                std::make_shared<ListThingsOutput>());
    auto failure = zarq::base::As<zarqerr::RequestFailure>(req->Send());
    ASSERT_NE(failure, nullptr) << c.body;
    // The decoding failure is not returned bare: it is the cause inside a request failure that
    // still carries the status and request id of the answer.
    EXPECT_EQ(failure->Code(), "SerializationError") << c.body;
    EXPECT_EQ(failure->Message(), "failed to unmarshal response error");
    EXPECT_EQ(failure->StatusCode(), 500);
    EXPECT_EQ(failure->RequestID(), "rid-u");
    ASSERT_NE(failure->OrigErr(), nullptr);
    auto raw = zarq::base::As<zarqerr::UnmarshalError>(failure->OrigErr());
    if (c.cause_message.empty()) {
      // The failure from filling the typed record is passed on as it is, without the wrapper that
      // holds the body's bytes.
      EXPECT_EQ(raw, nullptr) << c.body;
    } else {
      ASSERT_NE(raw, nullptr) << c.body;
      EXPECT_EQ(raw->Message(), c.cause_message);
      // The cause must hold the body exactly as it was sent, even though the reader had consumed
      // it by then.
      EXPECT_EQ(raw->Bytes(), c.body);
    }
  }
}

// A success answer whose header member cannot be read fails with that
// decoding failure, not with an error read from its body.
TEST(RestJSONTest, AHeaderThatFailsToDecodeIsTheError) {
  Server s;
  // The status is a success and the body is valid; only the count header is wrong, as "many" is
  // not a number.
  s.reply = ScriptedResponse{.status = 200,
                             .headers = {{"X-Qvon-Requestid", "rid-h"}, {"x-qvo-count", "many"}},
                             .body = R"({"Things":[{"Id":"1"}]})"};
  auto out = std::make_shared<ListThingsOutput>();
  zarq::base::Error err =
      MakeClient(s.server.URL())->NewRequest(Op("ListThings", "POST", "/things"), {}, out)->Send();
  auto coded = zarq::base::As<zarqerr::CodedError>(err);
  ASSERT_NE(coded, nullptr) << zarq::base::ErrorText(err);
  EXPECT_EQ(coded->Code(), "SerializationError") << zarq::base::ErrorText(err);
  EXPECT_EQ(coded->Message(), "failed to decode REST response");
  EXPECT_NE(coded->OrigErr(), nullptr);
  // The body did hold a list, so a null here shows that it was not decoded once the header had
  // failed.
  EXPECT_EQ(out->Things, nullptr);
}

// Under the default retry rules an answer that fails to decode, in a header
// or in the body, is tried again, and the output holds the retried answer
// alone.
TEST(RestJSONTest, ADecodingFailureIsRetriedByDefault) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  // Each first answer leaves something behind before it fails. In the first case the trace header
  // is good and the count is not. In the second the headers are fine, with a count of 9, and the
  // body fails at NextToken, a string member given the number 7, after a complete list.
  const Case cases[] = {
      {"a header", {{"X-Trace", "stale"}, {"x-qvo-count", "many"}}, R"({"NextToken":"stale"})"},
      {"the body",
       {{"X-Trace", "stale"}, {"x-qvo-count", "9"}},
       R"({"Things":[{"Id":"stale","DisplayName":"stale"}],"NextToken":7})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the server so that it outlives the handler, which holds it by reference.
    Guarded<int> answered{0};
    ScriptedServer server([&](const ScriptedRequest&) {
      // The increment is postfix, so only the first request sees 0 and gets the bad answer; later
      // ones get the good one.
      if ((*answered.Lock())++ == 0) {
        return ScriptedResponse{.status = 200, .headers = c.headers, .body = c.body};
      }
      // Leaves out the trace, the token and the display name on purpose: a value found in one of
      // them can only be left from the first attempt.
      return ScriptedResponse{
          .status = 200, .headers = {{"x-qvo-count", "1"}}, .body = R"({"Things":[{"Id":"1"}]})"};
    });
    auto out = std::make_shared<ListThingsOutput>();
    auto req =
        MakeClient(server.URL(), true)->NewRequest(Op("ListThings", "POST", "/things"), {}, out);
    ASSERT_EQ(req->Send(), nullptr) << zarq::base::ErrorText(req->Error);
    // One failed attempt and one retry; a higher count would mean that the good answer was
    // rejected as well.
    EXPECT_EQ(answered.Get(), 2);
    EXPECT_EQ(out->Total, 1);
    // The dereference in the message is evaluated only when the check fails, which is when a value
    // is there.
    EXPECT_FALSE(out->Trace.has_value()) << *out->Trace;
    EXPECT_FALSE(out->NextToken.has_value()) << *out->NextToken;
    ASSERT_NE(out->Things, nullptr);
    // One element, not two: the retried list must replace the stale one rather than be appended to
    // it.
    ASSERT_EQ(out->Things->size(), 1u);
    EXPECT_EQ((*out->Things)[0]->Id, "1");
    // The element itself must be new too, since reusing the old one would keep its "stale" name.
    EXPECT_FALSE((*out->Things)[0]->DisplayName.has_value());
  }
}

TEST(RestJSONTest, SanitizeCode) {
  // The cases cover both cuts and their order. In "a#b#c" only the part up to the first hash goes,
  // which leaves "b#c".
  const std::pair<std::string, std::string> cases[] = {
      {"Plain", "Plain"},          {"ns#Code", "Code"}, {"ns#Code:http://x/y", "Code"},
      {"Code:extra#tail", "Code"}, {"a#b#c", "b#c"},    {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeCode(in), want) << in;
  // The fields are in the order type, code, message: an empty type falls back to the code, and a
  // set type wins over it.
  EXPECT_EQ((jsonErrorResponse{"", "x#Y", ""}).SanitizedCode(), "Y");
  EXPECT_EQ((jsonErrorResponse{"T", "C", ""}).SanitizedCode(), "T");
}

}  // namespace
}  // namespace zarq::protocol::restjson
