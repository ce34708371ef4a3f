/*
 * Runs the protocol handlers on hand-built requests and checks what they leave behind: host,
 * headers, error and body state. NewRequest makes a request that is never sent, and a test that
 * needs a response assigns HTTPResponse itself before it calls the handler. TrackedBody,
 * FakeUnmarshaler and CaptureLogger take the place of the network body, the error decoder and the
 * log, and record what was done to them so that the test can read it afterwards.
 */
#include "zarqsdk/private/protocol/handlers.h"

#include <gtest/gtest.h>

#include "zarqsdk/base/encoding/base64.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"
#include "zarqsdk/zarq/zarqutil/testdata/records.h"

namespace zarq::protocol {
namespace {

using zarqutil::testdata::Sample;

// URL.Host starts as "svc.zi-voro-1.zarqapis.test", which the host tests expect to see extended or
// left alone. The config is the way for a test to switch a behaviour off or to install a logger.
std::shared_ptr<request::Request> NewRequest(zarq::Config cfg = {}) {
  request::ClientInfo info;
  info.Endpoint = "https://svc.zi-voro-1.zarqapis.test";
  request::Operation op;
  op.Name = "PutThing";
  op.HTTPMethod = "PUT";
  op.HTTPPath = "/";
  return request::New(cfg, info, {}, nullptr, op, {}, {});
}

TEST(HostPrefixTest, FillsLabelsAndPrefixesTheHost) {
  auto r = NewRequest();
  // Host is given a value different from URL.Host, so the two checks below show that each one gets
  // the prefix in front of its own text.
  r->HTTPRequest->Host = "override.test";
  // "{Route}" has an entry in the map and becomes "r1"; "{Missing}" has none and stays as written,
  // braces included. The prefix is therefore "r1-{Missing}.".
  const request::NamedHandler h = NewHostPrefixHandler("{Route}-{Missing}.", [] {
    return std::map<std::string, std::string>{{"Route", "r1"}};
  });
  EXPECT_EQ(h.Name, "zarqsdk.endpoint.HostPrefixHandler");
  h.Fn(*r);
  EXPECT_EQ(r->HTTPRequest->URL.Host, "r1-{Missing}.svc.zi-voro-1.zarqapis.test");
  EXPECT_EQ(r->HTTPRequest->Host, "r1-{Missing}.override.test");

  auto off = NewRequest(zarq::Config().WithDisableEndpointHostPrefix(true));
  // The pattern has no placeholder, so no label function is needed. With prefixes disabled in the
  // config, Build must leave the host as it was.
  HostPrefixBuilder{"x.", nullptr}.Build(*off);
  EXPECT_EQ(off->HTTPRequest->URL.Host, "svc.zi-voro-1.zarqapis.test");
}

TEST(HostPrefixTest, TheHostCheckFailsTheRequest) {
  auto r = NewRequest();
  // The underscore is not allowed in a host label. Build has to run first, because the check looks
  // at the host with the prefix already in front; the operation name then shows up in the error as
  // "PutThing.".
  HostPrefixBuilder{"bad_label.", nullptr}.Build(*r);
  ValidateEndpointHostHandler.Fn(*r);
  ASSERT_NE(r->Error, nullptr);
  EXPECT_NE(r->Error->Error().find("PutThing.endpoint host label"), std::string::npos)
      << r->Error->Error();
}

// A body that remembers whether it was closed.
class TrackedBody final : public ReadCloser {
 public:
  explicit TrackedBody(std::string data) : data_(std::move(data)) {}
  // Reading does not look at `closed`: after Close the data goes on from where it stood. The
  // discard test needs this to tell a body read to its end from one that was merely closed.
  ReadResult Read(std::span<char> buf) override { return data_.Read(buf); }
  zarq::base::Error Close() override {
    closed = true;
    return nullptr;
  }
  bool closed = false;

 private:
  BytesReader data_;
};

// Swaps the response body during the call, so a handler that closed whatever body the response
// holds afterwards would close the wrong one. It also keeps the metadata it was handed.
class FakeUnmarshaler final : public ErrorUnmarshaler {
 public:
  explicit FakeUnmarshaler(bool fail) : fail_(fail) {}
  std::expected<zarq::base::Error, zarq::base::Error> UnmarshalError(
      http::Response& response, const ResponseMetadata& meta) override {
    seen = meta;
    response.Body = std::make_shared<TrackedBody>("replacement");
    if (fail_) return std::unexpected(zarq::base::NewError("bad xml"));
    // Value and error have the same type here. A plain return is the decoded service error,
    // std::unexpected is a failure to decode it.
    return zarq::base::Error(zarqerr::NewRequestFailure(
        zarqerr::New("NoSuchThing", "gone", nullptr), meta.StatusCode, meta.RequestID));
  }
  ResponseMetadata seen;

 private:
  bool fail_;
};

TEST(UnmarshalErrorHandlerTest, ServiceErrorOrDecodingFailure) {
  // With fail = false the service's own code "NoSuchThing" must come through. With fail = true the
  // code becomes "SerializationError", yet the error is still a RequestFailure with status 404 and
  // ID "R1", so callers can read both in either case.
  for (bool fail : {false, true}) {
    auto r = NewRequest();
    auto body = std::make_shared<TrackedBody>("<Error/>");
    r->HTTPResponse = std::make_shared<http::Response>();
    r->HTTPResponse->StatusCode = 404;
    r->HTTPResponse->Body = body;
    r->RequestID = "R1";
    auto u = std::make_shared<FakeUnmarshaler>(fail);
    const request::NamedHandler h = NewUnmarshalErrorHandler(u)->NamedHandler();
    EXPECT_EQ(h.Name, "zarqsdk.protocol.UnmarshalError");
    h.Fn(*r);
    EXPECT_EQ(u->seen.StatusCode, 404);
    EXPECT_EQ(u->seen.RequestID, "R1");
    auto failure = zarq::base::As<zarqerr::RequestFailure>(r->Error);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->Code(), fail ? "SerializationError" : "NoSuchThing");
    EXPECT_EQ(failure->StatusCode(), 404);
    EXPECT_EQ(failure->RequestID(), "R1");
    if (fail) {
      EXPECT_EQ(failure->Message(), "failed to unmarshal response error");
    }
    EXPECT_TRUE(body->closed);  // the body held on entry, not the replacement
  }
}

TEST(PayloadUnmarshalTest, RunsTheListOnThePayload) {
  HandlerPayloadUnmarshal p;
  // The list runs on a request that UnmarshalPayload makes up: status 200, the payload as response
  // body and `out` as Data. That is why the name set here can be read from `out`, and why an error
  // stored in the request comes back as the return value.
  p.Unmarshalers.PushBack([](request::Request& r) {
    auto [text, err] = ReadAll(*r.HTTPResponse->Body);
    EXPECT_EQ(r.HTTPResponse->StatusCode, 200);
    r.Data.As<Sample>()->SetName(text);
    if (text == "fail") r.Error = zarq::base::NewError("decode failed");
  });
  auto out = std::make_shared<Sample>();
  EXPECT_EQ(p.UnmarshalPayload(std::make_shared<BytesReader>("event"), out), nullptr);
  EXPECT_EQ(out->Name, "event");
  const zarq::base::Error err = p.UnmarshalPayload(std::make_shared<BytesReader>("fail"), out);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "decode failed");
}

TEST(DiscardBodyTest, ReadsToTheEndAndCloses) {
  auto r = NewRequest();
  UnmarshalDiscardBody(*r);  // no response: nothing to do
  // The one-byte read at the end must return 0, which proves that all 20000 bytes were consumed
  // before Close and not just dropped.
  auto body = std::make_shared<TrackedBody>(std::string(20000, 'x'));
  r->HTTPResponse = std::make_shared<http::Response>();
  r->HTTPResponse->Body = body;
  EXPECT_EQ(UnmarshalDiscardBodyHandler.Name, "zarqsdk.shared.UnmarshalDiscardBody");
  UnmarshalDiscardBodyHandler.Fn(*r);
  EXPECT_TRUE(body->closed);
  char c;
  EXPECT_EQ(body->Read({&c, 1}).value, 0u);
}

// Keeps one line per logged value, so a single Log call with two values adds two lines.
class CaptureLogger final : public Logger {
 public:
  void Log(std::span<const zarq::base::strfmt::Arg> values) override {
    for (const auto& v : values) lines.emplace_back(v.string_value());
  }
  std::vector<std::string> lines;
};

TEST(ContentMD5Test, DigestsTheBodyFromItsPosition) {
  auto r = NewRequest();
  auto body = std::make_shared<BytesReader>("xxhello");
  // The body starts at offset 2, so the digest must cover "hello" and not the leading "xx".
  ASSERT_TRUE(body->Seek(2, Whence::kStart));
  r->SetReaderBody(body);
  AddBodyContentMD5Handler(*r);
  ASSERT_EQ(r->Error, nullptr);
  // MD5("hello") = 5d41402abc4b2a76b9719d911017c592
  EXPECT_EQ(r->HTTPRequest->Header.Get("Content-Md5"), "XUFAKrxLKna5cZ2REBfFkg==");
  // Seeking by 0 from the current place reports the position without moving it. It must be 2
  // again: the body is still to be sent, and it has to start at the byte where the digest started.
  EXPECT_EQ(*body->Seek(0, Whence::kCurrent), 2);
}

// Four reasons for adding no digest, each on a fresh request: a header already given, an expiry
// time set, the config switch, and a body that cannot seek.
TEST(ContentMD5Test, LeavesItOut) {
  auto given = NewRequest();
  given->SetBufferBody("hello");
  given->HTTPRequest->Header.Set("Content-Md5", "given");
  AddBodyContentMD5Handler(*given);
  EXPECT_EQ(given->HTTPRequest->Header.Get("Content-Md5"), "given");

  auto presigned = NewRequest();
  presigned->SetBufferBody("hello");
  presigned->ExpireTime = std::chrono::seconds(60);
  AddBodyContentMD5Handler(*presigned);
  EXPECT_EQ(presigned->HTTPRequest->Header.Get("Content-Md5"), "");

  auto off = NewRequest(zarq::Config().WithKvarnDisableContentMD5Validation(true));
  off->SetBufferBody("hello");
  AddBodyContentMD5Handler(*off);
  EXPECT_EQ(off->HTTPRequest->Header.Get("Content-Md5"), "");

  auto logger = std::make_shared<CaptureLogger>();
  auto unseekable = NewRequest(zarq::Config().WithLogger(logger));
  // TrackedBody offers no Seek, so the body could not be rewound after hashing. The handler logs
  // that and goes on: the header stays empty and the request carries no error.
  unseekable->SetReaderBody(ReadSeekCloserOf(std::make_shared<TrackedBody>("hello")));
  AddBodyContentMD5Handler(*unseekable);
  EXPECT_EQ(unseekable->HTTPRequest->Header.Get("Content-Md5"), "");
  EXPECT_EQ(unseekable->Error, nullptr);
  EXPECT_EQ(logger->lines,
            std::vector<std::string>{
                "Unable to compute Content-MD5 for unseekable body, Kvarn.PutThing"});
}

}  // namespace
}  // namespace zarq::protocol
