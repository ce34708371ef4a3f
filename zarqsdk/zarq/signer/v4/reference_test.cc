// The signer against an independent reference: testdata/zarq4_reference.py
// computes canonical request, string to sign and signature with Python's
// hashlib and hmac for the same requests; a few canonical requests are also
// written out here by hand, which checks the script as well.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "zarqsdk/zarq/signer/v4/testutil_test.h"

namespace zarq::signer::v4 {
namespace {

using nlohmann::json;

// Runs the reference script on `cases` and returns its answer.
json RunReference(const json& cases) {
  std::string dir = ::testing::TempDir();
  std::string in = dir + "/zarq4_reference_" + std::to_string(getpid()) + ".json";
  std::ofstream(in) << cases.dump();
  std::string cmd =
      BX_PYTHON3 " " BX_SOURCE_DIR "/zarqsdk/zarq/signer/v4/testdata/zarq4_reference.py < " + in;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return nullptr;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  std::remove(in.c_str());
  if (status != 0) return nullptr;
  return json::parse(out, nullptr, false);
}

// A text of a case or of the script's answer ("" when it has none).
std::string Text(const json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

// Header pairs in order (a braced list of pairs would read as an object).
json Headers(const std::vector<std::pair<std::string, std::string>>& pairs) {
  json out = json::array();
  for (const auto& [k, v] : pairs) out.push_back(json::array({k, v}));
  return out;
}

json Case(std::string name, std::string method, std::string url, std::string service) {
  return json{{"name", std::move(name)},
              {"method", std::move(method)},
              {"url", std::move(url)},
              {"service", std::move(service)},
              {"region", "zi-voro-1"},
              {"headers", json::array()},
              {"body", nullptr},
              {"access_key", "AKIDREF"},
              {"secret", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYzEXAMPLEKEY"},
              {"token", ""},
              // SignFixture::kTime, and kLater: what the clock reads after
              // its first reading.
              {"time", "20240506T070809Z"},
              {"later", "20240506T080000Z"},
              {"expires", nullptr},
              {"unsigned_payload", false},
              {"disable_hoisting", false},
              {"signings", 1}};
}

// What the signer made of a case, after its last signing.
struct Result {
  std::string canonical, string_to_sign, url, raw_query, authorization;
  http::Header headers;
};

// Signs the case's request through the pipeline's signing handler, as many
// times as the case says (presigned with PresignRequest, which keeps
// DisableHeaderHoisting), with a clock that reads SignFixture::kTime first
// and kLater afterwards.
Result SignCase(const json& c) {
  auto log = std::make_shared<CaptureLogger>();
  Config cfg;
  cfg.Credentials =
      credentials::NewStaticCredentials(Text(c, "access_key"), Text(c, "secret"), Text(c, "token"));
  cfg.LogLevel = LogLevelDebugSigning;
  cfg.Logger = log;
  request::ClientInfo info{.ServiceName = Text(c, "service"),
                           .Endpoint = Text(c, "url"),
                           .SigningName = Text(c, "service"),
                           .SigningRegion = Text(c, "region")};
  std::vector<SignerOption> options;
  if (c["unsigned_payload"].get<bool>()) options.push_back(WithUnsignedPayload);
  int readings = 0;
  request::Handlers handlers;
  handlers.Sign.PushBack([&](request::Request& r) {
    SignSDKRequestWithCurrentTime(
        r, [&] { return readings++ == 0 ? SignFixture::kTime : SignFixture::kLater; }, options);
  });
  auto req =
      request::New(cfg, info, handlers, nullptr,
                   request::Operation{.Name = "Op", .HTTPMethod = Text(c, "method")}, {}, {});
  for (const auto& h : c["headers"]) {
    req->HTTPRequest->Header.Add(h[0].get<std::string>(), h[1].get<std::string>());
  }
  if (!c["body"].is_null()) req->SetStringBody(Text(c, "body"));
  req->NotHoist = c["disable_hoisting"].get<bool>();

  Result out;
  for (int i = 0; i < c["signings"].get<int>(); ++i) {
    if (c["expires"].is_null()) {
      EXPECT_EQ(req->Sign(), nullptr);
    } else {
      auto res = req->PresignRequest(std::chrono::seconds(c["expires"].get<int>()));
      EXPECT_TRUE(res.has_value());
      if (res) out.url = res->URL;
    }
  }
  out.raw_query = req->HTTPRequest->URL.RawQuery;
  out.authorization = req->HTTPRequest->Header.Get("Authorization");
  out.headers = req->HTTPRequest->Header;
  const std::string text = log->last();
  out.canonical = Between(text, "---[ CANONICAL STRING  ]-----------------------------\n",
                          "\n---[ STRING TO SIGN ]");
  out.string_to_sign =
      Between(text, "---[ STRING TO SIGN ]--------------------------------\n", "\n---");
  return out;
}

// The signer's result of each case is the script's.
void ExpectSignerMatchesReference(const json& cases) {
  json want = RunReference(cases);
  ASSERT_TRUE(want.is_array()) << "the reference script failed";
  ASSERT_EQ(want.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const json& c = cases[i];
    const json& w = want[i];
    SCOPED_TRACE(Text(c, "name"));
    const Result got = SignCase(c);
    if (c["expires"].is_null()) {
      EXPECT_EQ(got.authorization, Text(w, "authorization"));
    } else {
      EXPECT_EQ(got.url, Text(w, "url"));
    }
    EXPECT_EQ(got.raw_query, Text(w, "raw_query"));
    for (const auto& [name, value] : w["added_headers"].items()) {
      EXPECT_EQ(got.headers.Get(name), value.get<std::string>()) << name;
    }
    // The debug text masks the session token, so the canonical request is
    // compared only where there is none; the signature covers it anyway.
    if (Text(c, "token").empty()) {
      EXPECT_EQ(got.canonical, Text(w, "canonical_request"));
    }
    EXPECT_EQ(got.string_to_sign, Text(w, "string_to_sign"));
  }
}

TEST(Reference, SignerMatchesThePythonReference) {
  json cases = json::array();
  cases.push_back(Case("plain GET", "GET", "https://ivrix.zi-voro-1.zarqapis.test/", "ivrix"));
  {
    json c = Case("form POST with query and odd headers", "POST",
                  "https://svc.test:8443/a%20b/c~d?z=1&b=two+words&b=a&e=&plus=1%2B1", "svc");
    c["headers"] = Headers({{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                            {"X-Dup", "  first  "},
                            {"X-Dup", "second   value"},
                            {"X-Tab", "a\tb  c"},
                            {"User-Agent", "agent/1.0"},
                            {"Content-Length", "23"}});
    c["body"] = "Action=List&Version=1";
    cases.push_back(c);
  }
  {
    json c = Case("kvarn PUT with metadata and token", "PUT",
                  "https://bkt.kvarn.zi-voro-1.zarqapis.test/dir/a%20b+c.txt", "kvarn");
    c["headers"] = Headers({{"X-Qvo-Meta-Owner", "ops"}, {"Content-Length", "5"}});
    c["body"] = "hello";
    c["token"] = "session/token+x";
    cases.push_back(c);
  }
  {
    json c = Case("presigned kvarn GET with hoisting and token", "GET",
                  "https://kvarn.zi-voro-1.zarqapis.test/bkt/k%20ey?versionId=3", "kvarn");
    c["headers"] = Headers({{"X-Qvo-Acl", "private"},
                            {"X-Qvo-Request-Id-Hint", "h1"},
                            {"X-Qvo-Meta-Color", "red"},
                            {"Range", "bytes=0-9"}});
    c["token"] = "tok";
    c["expires"] = 900;
    cases.push_back(c);
  }
  {
    json c = Case("presign of another service, unsigned payload, no hoisting", "PUT",
                  "http://ops.test:80/v1/put", "dravonel");
    c["headers"] = Headers({{"X-Qvo-Foo", "bar"}});
    c["expires"] = 60;
    c["unsigned_payload"] = true;
    c["disable_hoisting"] = true;
    cases.push_back(c);
  }
  {
    json c = Case("frostel carries the digest header", "POST", "https://frostel.test/x", "frostel");
    c["body"] = "{\"a\":1}";
    cases.push_back(c);
  }
  ExpectSignerMatchesReference(cases);
}

TEST(Reference, RepeatedQueryKeysAndHeadersInUnsortedOrder) {
  // Values parsed from the URL are signed in byte order; the values of one
  // header, signed as a header or hoisted into a presign's query, keep the
  // order in which they were added.
  const auto unsorted = Headers({{"X-Qvo-Foo", "f1"},
                                 {"X-Qvo-Meta-Note", "  zeta  one "},
                                 {"X-Qvo-Foo", "a0"},
                                 {"X-Qvo-Meta-Note", "alpha"},
                                 {"X-Qvo-Bar", "2"},
                                 {"X-Qvo-Bar", "10"}});
  const std::string object = "https://kvarn.zi-voro-1.zarqapis.test/bkt/key";
  json cases = json::array();
  // A case with those headers; `changes` replaces members of it.
  auto add = [&](std::string name, std::string url, std::string service, const json& changes) {
    json c = Case(std::move(name), "GET", std::move(url), std::move(service));
    c["headers"] = unsorted;
    c.update(changes);
    cases.push_back(std::move(c));
  };
  add("header form: repeated query keys and headers",
      "https://svc.test/p?b=2&a=z&a=y&c=3&a=x&X-Qvo-Bar=9", "svc", json::object());
  add("header form signed again (a retry)", object + "?tag=b&tag=a", "kvarn", {{"signings", 2}});
  add("presign hoists repeated headers in their order, replacing the query's",
      object + "?tag=b&tag=a&X-Qvo-Bar=1&X-Qvo-Bar=0", "kvarn", {{"expires", 300}});
  add("presigned PUT of another service with a token and a body", "https://svc.test/p?k=2&k=1",
      "svc", {{"method", "PUT"}, {"token", "tok"}, {"body", "data"}, {"expires", 60}});
  add("presign without hoisting signs repeated headers as one line", object + "?tag=b&tag=a",
      "kvarn", {{"expires", 300}, {"disable_hoisting", true}});
  // The hoisted values written into the URL are parsed and sorted at the
  // next signing, and the headers, still in the request, hoisted again.
  add("a presigned request presigned again", object + "?tag=b&tag=a", "kvarn",
      {{"expires", 300}, {"signings", 2}});
  // Values in the URL that no header of the request replaces are sorted.
  add("a presigned URL presigned again without its headers",
      object +
          "?X-Qvo-Foo=f1&X-Qvo-Foo=a0&X-Qvo-Algorithm=ZARQ4-HMAC-SHA256&"
          "X-Qvo-Credential=OLD%2F20240101%2Fzi-voro-1%2Fkvarn%2Fzarq4_request&"
          "X-Qvo-Date=20240101T000000Z&X-Qvo-Expires=300&X-Qvo-SignedHeaders=host&"
          "X-Qvo-Signature=0123",
      "kvarn", {{"headers", json::array()}, {"expires", 300}});
  ExpectSignerMatchesReference(cases);
}

TEST(Reference, HandWrittenCanonicalRequests) {
  // The canonical requests of two signings worked out by hand from the
  // signing rules; the script and the signer must both produce them, and
  // agree on the signature.
  const auto headers = Headers({{"X-Qvo-Foo", "f1"},
                                {"X-Qvo-Meta-Note", "  zeta  one "},
                                {"X-Qvo-Foo", "a0"},
                                {"X-Qvo-Meta-Note", "alpha"}});
  const std::string object = "https://kvarn.zi-voro-1.zarqapis.test/bkt/key";
  const std::string empty_digest = kEmptyStringSHA256;
  // Keys in byte order (upper case first), the URL's values sorted, the
  // hoisted header's in the order they were added.
  const std::string presigned_query =
      "X-Qvo-Algorithm=ZARQ4-HMAC-SHA256"
      "&X-Qvo-Credential=AKIDREF%2F20240506%2Fzi-voro-1%2Fkvarn%2Fzarq4_request"
      "&X-Qvo-Date=20240506T070809Z&X-Qvo-Expires=300&X-Qvo-Foo=f1&X-Qvo-Foo=a0"
      "&X-Qvo-SignedHeaders=host%3Bx-qvo-meta-note&tag=a&tag=b";
  json presigned = Case("presigned", "GET", object + "?tag=b&tag=a", "kvarn");
  presigned["headers"] = headers;
  presigned["expires"] = 300;
  json header_form = Case("header form", "GET", object + "?tag=b&tag=a", "kvarn");
  header_form["headers"] = headers;
  const json cases = json::array({presigned, header_form});
  const std::string canonical[] = {
      "GET\n/bkt/key\n" + presigned_query +
          "\n"
          "host:kvarn.zi-voro-1.zarqapis.test\n"
          "x-qvo-meta-note:zeta one,alpha\n"
          "\n"
          "host;x-qvo-meta-note\n"
          "UNSIGNED-PAYLOAD",
      "GET\n/bkt/key\ntag=a&tag=b\n"
      "host:kvarn.zi-voro-1.zarqapis.test\n"
      "x-qvo-content-sha256:" +
          empty_digest +
          "\n"
          "x-qvo-date:20240506T070809Z\n"
          "x-qvo-foo:f1,a0\n"
          "x-qvo-meta-note:zeta one,alpha\n"
          "\n"
          "host;x-qvo-content-sha256;x-qvo-date;x-qvo-foo;x-qvo-meta-note\n" +
          empty_digest,
  };
  json want = RunReference(cases);
  ASSERT_TRUE(want.is_array()) << "the reference script failed";
  ASSERT_EQ(want.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(Text(cases[i], "name"));
    EXPECT_EQ(Text(want[i], "canonical_request"), canonical[i]);
    const Result got = SignCase(cases[i]);
    EXPECT_EQ(got.canonical, canonical[i]);
    EXPECT_EQ(got.string_to_sign, Text(want[i], "string_to_sign"));
    if (i == 0) {
      // The URL carries the query it signed, then the signature.
      EXPECT_EQ(got.url,
                object + "?" + presigned_query + "&X-Qvo-Signature=" + Text(want[i], "signature"));
    } else {
      EXPECT_EQ(got.raw_query, "tag=a&tag=b");
      EXPECT_TRUE(got.authorization.ends_with("Signature=" + Text(want[i], "signature")));
    }
  }
}

}  // namespace
}  // namespace zarq::signer::v4
