// The signer against an independent reference: testdata/zarq4_reference.py
// computes canonical request, string to sign and signature with Python's
// hashlib and hmac for the same requests.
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
              {"time", "20240506T070809Z"},
              {"expires", nullptr},
              {"unsigned_payload", false},
              {"disable_hoisting", false}};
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

  json want = RunReference(cases);
  ASSERT_TRUE(want.is_array()) << "the reference script failed";
  ASSERT_EQ(want.size(), cases.size());

  for (size_t i = 0; i < cases.size(); ++i) {
    const json& c = cases[i];
    const json& w = want[i];
    SCOPED_TRACE(c["name"].get<std::string>());
    auto log = std::make_shared<CaptureLogger>();
    Config cfg;
    cfg.Credentials = credentials::NewStaticCredentials(c["access_key"], c["secret"],
                                                        c["token"].get<std::string>());
    cfg.LogLevel = LogLevelDebugSigning;
    cfg.Logger = log;
    request::ClientInfo info{.ServiceName = c["service"],
                             .Endpoint = c["url"],
                             .SigningName = c["service"],
                             .SigningRegion = c["region"]};
    std::vector<SignerOption> options;
    if (c["unsigned_payload"]) options.push_back(WithUnsignedPayload);
    request::Handlers handlers;
    handlers.Sign.PushBack([&](request::Request& r) {
      SignSDKRequestWithCurrentTime(
          r, [] { return SignFixture::kTime; }, options);
    });
    auto req = request::New(cfg, info, handlers, nullptr,
                            request::Operation{.Name = "Op", .HTTPMethod = c["method"]}, {}, {});
    for (const auto& h : c["headers"]) req->HTTPRequest->Header.Add(h[0].get<std::string>(), h[1]);
    if (!c["body"].is_null()) req->SetStringBody(c["body"]);
    req->NotHoist = c["disable_hoisting"];

    std::string url;
    if (c["expires"].is_null()) {
      ASSERT_EQ(req->Sign(), nullptr);
      EXPECT_EQ(req->HTTPRequest->Header.Get("Authorization"), w["authorization"]);
    } else {
      auto res = req->PresignRequest(std::chrono::seconds(c["expires"].get<int>()));
      ASSERT_TRUE(res.has_value());
      EXPECT_EQ(res->URL, w["url"]);
    }
    for (const auto& [name, value] : w["added_headers"].items()) {
      EXPECT_EQ(req->HTTPRequest->Header.Get(name), value) << name;
    }
    std::string text = log->last();
    // The debug text masks the session token, so the canonical request is
    // compared only where there is none; the signature covers it anyway.
    if (c["token"] == "") {
      EXPECT_EQ(Between(text, "---[ CANONICAL STRING  ]-----------------------------\n",
                        "\n---[ STRING TO SIGN ]"),
                w["canonical_request"]);
    }
    EXPECT_EQ(Between(text, "---[ STRING TO SIGN ]--------------------------------\n", "\n---"),
              w["string_to_sign"]);
  }
}

}  // namespace
}  // namespace zarq::signer::v4
