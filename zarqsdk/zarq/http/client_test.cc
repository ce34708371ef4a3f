/*
 * Runs the HTTP client end to end against scripted servers and checks both sides of an exchange:
 * what the server received and what the caller got back. A typical test starts a ScriptedServer
 * whose handler returns a canned reply, sends a Request through a client from NewClient, then
 * reads and closes the response body. Handlers that record requests write to locals of the test
 * under a mutex, and the test takes the same mutex before it looks at them. Those locals are
 * declared ahead of the server, so they are destroyed after it. Failures are compared by their
 * full text where possible, since the wording is part of what is tested.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "zarqsdk/zarq/http/http.h"
#include "zarqsdk/zarq/http/httptest/httptest.h"

namespace zarq::http {
namespace {

using httptest::ScriptedRequest;
using httptest::ScriptedResponse;
using httptest::ScriptedServer;
using namespace std::chrono_literals;

// The url must parse, because the result is dereferenced without a check. Body, ContentLength and
// Ctx keep their defaults; tests that need another method or a body change the returned request.
Request Get(const std::string& url) {
  Request r;
  r.Method = "GET";
  r.URL = *URL::Parse(url);
  return r;
}

// Reads to the end before closing, which is what lets tests that count connections see the same
// one used again. A read error fails the test but does not stop it, so the text received so far is
// still returned and compared.
std::string Body(Response& resp) {
  auto [text, err] = ReadAll(*resp.Body);
  EXPECT_EQ(err, nullptr);
  resp.Body->Close();
  return text;
}

TEST(Client, SendsExactlyTheRequestHeadersAndStreamsTheBody) {
  std::mutex mu;
  ScriptedRequest seen;
  ScriptedServer server([&](const ScriptedRequest& r) {
    std::lock_guard lock(mu);
    seen = r;
    return ScriptedResponse{
        .status = 201, .headers = {{"X-Reply", "yes"}}, .body = std::string(1 << 20, 'z')};
  });
  auto client = NewClient();
  Request req;
  req.Method = "PUT";
  // The escaped slash and the dot segment must reach the server as written. Decoding %2F or
  // resolving ".." on the way would change the target checked below.
  req.URL = *URL::Parse(server.URL() + "/a/..%2Fb?x=1");
  req.Header.Set("X-Qvo-Date", "20240101T000000Z");
  req.Body = std::make_shared<BytesReader>("payload");
  req.ContentLength = 7;
  auto resp = client->Do(req);
  ASSERT_TRUE(resp) << resp.error()->Error();
  EXPECT_EQ((*resp)->StatusCode, 201);
  EXPECT_EQ((*resp)->Status, "201 Created");
  EXPECT_EQ((*resp)->Header.Get("X-Reply"), "yes");
  EXPECT_EQ(Body(**resp).size(), 1u << 20);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.target, "/a/..%2Fb?x=1");
  EXPECT_EQ(seen.body, "payload");
  std::vector<std::string> keys;
  for (const auto& [k, v] : seen.header.map()) keys.push_back(k);
  // The whole key list is compared, so a header the client added on its own, such as a User-Agent,
  // would fail here. Apart from the caller's X-Qvo-Date, just the length and the host are
  // expected.
  EXPECT_EQ(keys, (std::vector<std::string>{"Content-Length", "Host", "X-Qvo-Date"}));
}

TEST(Client, LargeBodyReadsIdenticallyWithAnyBufferSize) {
  // Bytes that differ by position, so a piece delivered twice, lost or out of
  // order shows; reads alternate between buffers smaller and larger than what
  // the transport receives at once.
  std::string body(3 << 20, '\0');
  // i * 131 alone repeats in its low byte every 256 bytes. Mixing in i >> 11 changes the pattern
  // from one 2048-byte block to the next, so neighbouring blocks differ: byte 1 is 131, while byte
  // 2049 is 131 ^ 1 = 130.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) ^ (i >> 11));
  ScriptedServer server([&](const ScriptedRequest&) { return ScriptedResponse{.body = body}; });
  auto client = NewClient();
  auto resp = client->Do(Get(server.URL() + "/big"));
  ASSERT_TRUE(resp) << resp.error()->Error();
  std::string got;
  std::vector<char> buf(2 << 20);
  const size_t sizes[] = {1, 4093, 300000, 2 << 20, 65536};
  for (size_t turn = 0;; ++turn) {
    // A read may return fewer bytes than the span holds, so n decides how much is kept. The bytes
    // are appended before err is examined, because a read may hand over its last data together
    // with the end of the stream.
    auto [n, err] = (*resp)->Body->Read(std::span<char>(buf.data(), sizes[turn % 5]));
    got.append(buf.data(), n);
    if (err) {
      EXPECT_TRUE(IsEOF(err)) << err->Error();
      break;
    }
  }
  (*resp)->Body->Close();
  // Sizes are compared first to give a readable failure. The contents go through a plain bool so
  // that a mismatch does not print megabytes of binary data.
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body);
}

TEST(Client, ResponsesDoNotKeepTheClientAlive) {
  // A response owns its transfer; once both are dropped the client and its
  // pooled connections go too.
  ScriptedServer server([](const ScriptedRequest&) { return ScriptedResponse{.body = "x"}; });
  std::weak_ptr<Client> weak;
  {
    // resp is declared after client and so is destroyed first. When the block ends, the weak
    // pointer expires only if no reference is left, for instance from a pooled connection pointing
    // back to its client.
    auto client = NewClient();
    weak = client;
    auto resp = client->Do(Get(server.URL() + "/"));
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(Body(**resp), "x");
  }
  EXPECT_TRUE(weak.expired());
}

TEST(Client, UnknownLengthIsChunkedAndEmptyPostDeclaresZero) {
  std::mutex mu;
  std::vector<ScriptedRequest> seen;
  ScriptedServer server([&](const ScriptedRequest& r) {
    std::lock_guard lock(mu);
    seen.push_back(r);
    return ScriptedResponse{};
  });
  auto client = NewClient();
  // ContentLength is not set although there is a body, so the length is unknown to the client and
  // the body has to go out chunked. The second request has no body at all, yet as a POST it must
  // still state a length of 0.
  Request chunked = Get(server.URL() + "/c");
  chunked.Method = "POST";
  chunked.Body = std::make_shared<NopCloser>(std::make_shared<BytesReader>("abc"));
  ASSERT_TRUE(client->Do(chunked));
  Request empty = Get(server.URL() + "/e");
  empty.Method = "POST";
  ASSERT_TRUE(client->Do(empty));
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(seen[0].body, "abc");
  EXPECT_EQ(seen[1].header.Get("Content-Length"), "0");
}

TEST(Client, RefusesHeaderValuesWithLineBreaksAndOtherSchemes) {
  auto client = NewClient();
  // The expected messages name the bad header, host or scheme and not a failed dial, so these
  // checks have to come before any connection attempt. The Host field is tested apart from the
  // header map because it is rejected with its own message.
  Request req = Get("http://127.0.0.1:9/");
  req.Header.Set("X-Evil", "a\r\nInjected: 1");
  auto resp = client->Do(req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error()->Error(),
            "Get \"http://127.0.0.1:9/\": net/http: invalid header field value for \"X-Evil\"");
  Request host = Get("http://127.0.0.1:9/");
  host.Host = "h\r\nInjected: 1";
  auto bad_host = client->Do(host);
  ASSERT_FALSE(bad_host);
  EXPECT_EQ(bad_host.error()->Error(), "Get \"http://127.0.0.1:9/\": http: invalid Host header");
  auto ftp = client->Do(Get("ftp://127.0.0.1/x"));
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error()->Error(), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
}

TEST(Client, DialErrorToClosedPort) {
  int port = httptest::ClosedPort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  Request req = Get(url);
  req.Method = "POST";
  auto resp = NewClient()->Do(req);
  ASSERT_FALSE(resp);
  // The method appears in the message with just its first letter in upper case, so "POST" becomes
  // "Post". The text after the URL comes from the dial error, which must also stay reachable by
  // type through the outer error, as checked next.
  EXPECT_EQ(resp.error()->Error(), "Post \"" + url + "\": dial tcp 127.0.0.1:" +
                                       std::to_string(port) + ": connect: connection refused");
  auto op = zarq::base::As<OpError>(resp.error());
  ASSERT_TRUE(op);
  EXPECT_EQ(op->Op(), "dial");
}

TEST(Client, CancelledContextEndsAStalledExchangeQuickly) {
  // The server would answer after a minute (or once it stops).
  constexpr auto kStall = 60s;
  ScriptedServer server([&](const ScriptedRequest&) { return ScriptedResponse{.delay = kStall}; });
  auto [ctx, cancel] = WithCancel(Background());
  Request req = Get(server.URL() + "/stall");
  req.Ctx = ctx;
  std::atomic<std::chrono::steady_clock::rep> cancelled_at{0};
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(100ms);
    // The time is stored before the cancel call. Taken afterwards, it could be later than the
    // moment Do returned, and the measured delay would come out too small.
    cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
    c();
  });
  auto resp = NewClient()->Do(req);
  auto ended = std::chrono::steady_clock::now();
  // Join comes before the assertion: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the program. It also guarantees that cancelled_at has
  // been written before it is loaded.
  canceller.join();
  ASSERT_FALSE(resp);
  // Well before the server's stall ends.
  const std::chrono::steady_clock::time_point cancelled{
      std::chrono::steady_clock::duration(cancelled_at.load())};
  EXPECT_LT(ended - cancelled, kStall / 2);
  EXPECT_EQ(resp.error()->Error(), "Get \"" + server.URL() + "/stall\": context canceled");
}

TEST(Client, TimeoutsAreTyped) {
  ScriptedServer server([](const ScriptedRequest&) { return ScriptedResponse{.delay = 2s}; });
  ClientOptions opts;
  // The limit is 100 ms against a reply delayed by 2 s, which leaves a wide margin on a slow
  // machine. The error has to be recognised by IsTimeout as well as carry the text.
  opts.ResponseHeaderTimeout = 100ms;
  auto resp = NewClient(opts)->Do(Get(server.URL() + "/slow"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(IsTimeout(resp.error()));
  EXPECT_NE(resp.error()->Error().find("timeout awaiting response headers"), std::string::npos);
}

TEST(Client, KeepsConnectionsAliveAndSeesCutBodiesAndResets) {
  ScriptedServer server([](const ScriptedRequest& r) {
    if (r.path == "/cut") {
      return ScriptedResponse{.body = std::string(1000, 'x'),
                              .fault = ScriptedResponse::Fault::kCutBody,
                              .cut_after = 10};
    }
    return ScriptedResponse{.body = "ok"};
  });
  auto client = NewClient();
  for (int i = 0; i < 20; ++i) {
    auto resp = client->Do(Get(server.URL() + "/k"));
    ASSERT_TRUE(resp);
    EXPECT_EQ(Body(**resp), "ok");
  }
  // Twenty exchanges over one connection show that a body read to its end gives the connection
  // back. The count is taken before the cut and reset cases below, which end connections early.
  EXPECT_EQ(server.connections(), 1u);

  auto cut = client->Do(Get(server.URL() + "/cut"));
  // Do itself succeeds, since the response headers arrive intact. The loss shows up while reading:
  // the 10 bytes that were sent are returned along with the error, not thrown away.
  ASSERT_TRUE(cut);
  auto [text, err] = ReadAll(*(*cut)->Body);
  EXPECT_EQ(text.size(), 10u);
  EXPECT_EQ(zarq::base::ErrorText(err), "unexpected EOF");

  httptest::ResetServer reset;
  auto r = client->Do(Get(reset.URL() + "/"));
  ASSERT_FALSE(r);
  std::string msg = r.error()->Error();
  // Either wording is accepted, because a dropped connection can surface as a reset or as a plain
  // end of stream.
  EXPECT_TRUE(msg.find("read: connection reset by peer") != std::string::npos ||
              msg.ends_with(": EOF"))
      << msg;
}

// One connection serves requests of every method in turn: what one
// exchange set (a body, no body, a custom method) is not left for the next.
TEST(Client, EveryMethodInTurnOverOneConnection) {
  std::mutex mu;
  std::vector<std::string> seen;
  ScriptedServer server([&](const ScriptedRequest& r) {
    std::lock_guard lock(mu);
    // Records method, body and declared length separated by blanks. "PUT put 3" is a three-byte
    // body, "GET  " has neither body nor length, and "POST  0" has an empty body but a stated
    // length of zero.
    seen.push_back(r.method + " " + r.body + " " + r.header.Get("Content-Length"));
    return ScriptedResponse{.body = "reply to " + r.method};
  });
  auto client = NewClient();
  // The order matters. HEAD expects an empty body even though the handler supplies one, and is
  // followed directly by GET and PATCH, which must get their replies in full. PUT and PATCH come
  // before requests without a body, so a leftover body or length would show up in the recorded
  // list.
  struct Step {
    std::string method, body, reply;
  } steps[] = {
      {"HEAD", "", ""},
      {"GET", "", "reply to GET"},
      {"PUT", "put", "reply to PUT"},
      {"GET", "", "reply to GET"},
      {"DELETE", "", "reply to DELETE"},
      {"POST", "", "reply to POST"},
      {"HEAD", "", ""},
      {"PATCH", "patch", "reply to PATCH"},
      {"HEAD", "", ""},
      {"GET", "", "reply to GET"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.method);
    Request req = Get(server.URL() + "/m");
    req.Method = step.method;
    if (!step.body.empty()) {
      req.Body = std::make_shared<BytesReader>(step.body);
      req.ContentLength = static_cast<int64_t>(step.body.size());
    }
    auto resp = client->Do(req);
    ASSERT_TRUE(resp) << resp.error()->Error();
    EXPECT_EQ(Body(**resp), step.reply);
  }
  EXPECT_EQ(server.connections(), 1u);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"HEAD  ", "GET  ", "PUT put 3", "GET  ", "DELETE  ",
                                      "POST  0", "HEAD  ", "PATCH patch 5", "HEAD  ", "GET  "}));
}

// A header value is read without the blanks around it; an empty one
// (with or without blanks before the line end) is empty.
TEST(Client, HeaderValuesAreTrimmedAndMayBeEmpty) {
  ScriptedServer server([](const ScriptedRequest&) {
    return ScriptedResponse{
        .headers = {{"X-Empty", ""}, {"X-Blank", " \t "}, {"X-Spaced", " \t v  w \t"}},
        .body = "b"};
  });
  // The client handle is a temporary that is gone after this statement, while the headers and the
  // body are read later. That works because the response holds what its transfer needs.
  auto resp = NewClient()->Do(Get(server.URL() + "/"));
  ASSERT_TRUE(resp) << resp.error()->Error();
  for (const char* name : {"X-Empty", "X-Blank"}) {
    // Get also returns an empty string for a header that is absent, so Has is needed to show that
    // the empty one was kept. In X-Spaced only the outer blanks go; the two between v and w stay.
    EXPECT_TRUE((*resp)->Header.Has(name)) << name;
    EXPECT_EQ((*resp)->Header.Get(name), "") << name;
  }
  EXPECT_EQ((*resp)->Header.Get("X-Spaced"), "v  w");
  EXPECT_EQ(Body(**resp), "b");
}

TEST(Client, RedirectToAnotherHostDropsCredentials) {
  std::mutex mu;
  Header final_headers;
  ScriptedServer target([&](const ScriptedRequest& r) {
    std::lock_guard lock(mu);
    final_headers = r.header;
    return ScriptedResponse{.body = "there"};
  });
  std::string other = "http://other.test:" + std::to_string(target.port()) + "/final";
  ScriptedServer origin([&](const ScriptedRequest&) {
    return ScriptedResponse{.status = 307, .headers = {{"Location", other}}};
  });
  ClientOptions opts;
  // Maps the made-up host name to the loopback address, so the redirect crosses to a different
  // host without a name lookup. The Host header still has to carry other.test, as checked below.
  opts.ConnectTo = {"other.test:" + std::to_string(target.port()) +
                    ":127.0.0.1:" + std::to_string(target.port())};
  auto client = NewClient(opts);
  Request req = Get(origin.URL() + "/start");
  req.Header.Set("Authorization", "secret");
  req.Header.Set("X-Qvo-Security-Token", "token");
  req.Header.Set("X-Custom", "kept");
  auto resp = client->Do(req);
  ASSERT_TRUE(resp) << resp.error()->Error();
  EXPECT_EQ(Body(**resp), "there");
  {
    // The inner block releases the mutex before the next exchange, since the target's handler
    // takes the same one.
    std::lock_guard lock(mu);
    EXPECT_FALSE(final_headers.Has("Authorization"));
    EXPECT_FALSE(final_headers.Has("X-Qvo-Security-Token"));
    EXPECT_EQ(final_headers.Get("X-Custom"), "kept");
    EXPECT_EQ(final_headers.Get("Host"), "other.test:" + std::to_string(target.port()));
  }
  // RoundTrip performs a single exchange and hands back the 307 itself, whereas Do followed it.
  // Sending the same req again also relies on Do having left it usable.
  auto once = client->RoundTrip(req);
  ASSERT_TRUE(once);
  EXPECT_EQ((*once)->StatusCode, 307);
  (*once)->Body->Close();
}

TEST(Client, DumpMasksSecrets) {
  Request req = Get("https://h/p?X-Qvo-Signature=abc&a=1");
  req.Header.Set("Authorization", "QVO4-HMAC-SHA256 Credential=AK/x, Signature=deadbeef");
  req.Header.Set("X-Qvo-Security-Token", "tok");
  req.Header.Set("X-Qvo-Server-Side-Encryption-Customer-Key", "k");
  req.Body = std::make_shared<BytesReader>("data");
  req.ContentLength = 4;
  auto dump = DumpRequest(req, true);
  ASSERT_TRUE(dump);
  // The search is case sensitive, so "tok" matches the secret value but not the header name ending
  // in "Token". In the query, just the signature's value is replaced; its name and the parameter
  // after it stay in place.
  EXPECT_EQ(dump->find("deadbeef"), std::string::npos);
  EXPECT_EQ(dump->find("tok"), std::string::npos);
  EXPECT_EQ(dump->find("abc"), std::string::npos);
  EXPECT_NE(dump->find("GET /p?X-Qvo-Signature=<masked>&a=1 HTTP/1.1\r\nHost: h\r\n"),
            std::string::npos);
  EXPECT_TRUE(dump->ends_with("\r\n\r\ndata"));
  // Dumping with the body included has to read it, so the request must afterwards still yield the
  // full body for the real send.
  EXPECT_EQ(ReadAll(*req.Body).value, "data");
}

}  // namespace
}  // namespace zarq::http

namespace zarq::http {
namespace {

TEST(Client, ExpectContinueOnlyWhenAsked) {
  std::mutex mu;
  std::vector<std::string> expects;
  httptest::ScriptedServer server([&](const httptest::ScriptedRequest& r) {
    std::lock_guard lock(mu);
    expects.push_back(r.header.Get("Expect") + "|" + std::to_string(r.body.size()));
    return httptest::ScriptedResponse{};
  });
  auto client = NewClient();
  for (bool ask : {false, true}) {
    Request req;
    req.Method = "PUT";
    req.URL = *URL::Parse(server.URL() + "/big");
    req.Body = std::make_shared<BytesReader>(std::string(2 << 20, 'b'));
    req.ContentLength = 2 << 20;
    // Both rounds send the same 2 MiB body, so size alone must not add the header. The first
    // entry, "|2097152", has nothing before the bar because Expect was absent; in the second the
    // whole body must still arrive.
    if (ask) req.Header.Set("Expect", "100-continue");
    auto resp = client->Do(req);
    ASSERT_TRUE(resp) << resp.error()->Error();
    (*resp)->Body->Close();
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(expects, (std::vector<std::string>{"|2097152", "100-continue|2097152"}));
}

}  // namespace
}  // namespace zarq::http
