// The version-4 signer against the bare cost of its hashes.
//
// A small object GET (no body) is signed over and over with Signer::Sign on
// a plain HTTP request, paired with the work no signer can avoid, with the
// same hash functions the signer uses:
//   - cached key (goal: at most 1.5): the signer keeps derived signing keys,
//     so the reference is the SHA-256 of a text as long as the real canonical
//     request and the HMAC-SHA256 of the string to sign;
//   - new key every time (goal: at most 1.3): every signing uses another
//     of 4,096 secrets, against the whole chain (four key derivations as
//     well) from the same secrets in turn;
//   - a new SDK request presigned (goal: at most 2), against the whole chain.
//
// With --table also the benchmark table: signing through the SDK request
// handler (SignSDKRequestWithCurrentTime, which builds the signer from the
// request's configuration) and the hashes through OpenSSL's one-shot HMAC()
// (which looks the algorithm up on every call), with their ratios.
//
//   signer_bench [--rounds=N] [--pairs=N] [--rows=TEXT] [--table [--benchmark_...]]
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "bench/paired.h"
#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/crypto/digest.h"
#include "zarqsdk/zarq/request/request.h"
#include "zarqsdk/zarq/signer/v4/keycache.h"
#include "zarqsdk/zarq/signer/v4/v4.h"

namespace {

using zarq::signer::v4::Signer;
using zarq::signer::v4::TimePoint;
namespace v4 = zarq::signer::v4;

constexpr char kURL[] =
    "https://kvarn.zi-voro-1.zarqapis.test/reports-bucket/app-17/analysis.json?versionId=3";
const TimePoint kNow =
    std::chrono::sys_days{std::chrono::year{2024} / 5 / 6} + std::chrono::hours(7);

std::shared_ptr<zarq::credentials::Credentials> Keys() {
  static auto creds = zarq::credentials::NewStaticCredentials(
      "QKIDBENCHMARK0000001", "bench/secret/key/of/forty/characters/0000", "");
  return creds;
}

zarq::http::Request SmallGet() {
  zarq::http::Request r;
  r.Method = "GET";
  r.URL = *zarq::http::URL::Parse(kURL);
  r.Header.Set("User-Agent", "zarq-sdk-vesk/1.47.10 (c++; linux; amd64)");
  return r;
}

Signer MakeSigner() {
  Signer s = v4::NewSigner(Keys());
  s.currentTimeFn = [] { return kNow; };
  return s;
}

// The canonical request and string to sign of the benchmark's request, taken
// from the signer's debug text.
std::pair<std::string, std::string> SigningTexts() {
  std::string text;
  Signer s = MakeSigner();
  s.Debug = zarq::LogLevelDebugSigning;
  s.Logger = std::make_shared<zarq::LoggerFunc>(
      [&](std::span<const zarq::base::strfmt::Arg> v) { text = zarq::JoinLogValues(v); });
  zarq::http::Request r = SmallGet();
  if (!s.Sign(r, nullptr, "kvarn", "zi-voro-1", kNow)) return {};
  auto between = [&](const std::string& a, const std::string& b) {
    size_t from = text.find(a) + a.size();
    return text.substr(from, text.find(b, from) - from);
  };
  return {
      between("---[ CANONICAL STRING  ]-----------------------------\n", "\n---[ STRING TO SIGN ]"),
      between("---[ STRING TO SIGN ]--------------------------------\n", "\n---")};
}

// Signs the small GET, with the given credentials in turn.
struct SmallGetSigning {
  std::vector<std::shared_ptr<zarq::credentials::Credentials>> keys;
  Signer signer = MakeSigner();
  zarq::http::Request get = SmallGet();
  size_t next = 0;

  void operator()() {
    if (keys.size() > 1) signer.Credentials = keys[next++ % keys.size()];
    auto result = signer.Sign(get, nullptr, "kvarn", "zi-voro-1", kNow);
    benchmark::DoNotOptimize(result);
  }
};

// Credentials with `n` secrets of the real length, each at hand.
std::vector<std::shared_ptr<zarq::credentials::Credentials>> NewKeys(int n) {
  std::vector<std::shared_ptr<zarq::credentials::Credentials>> keys;
  for (int i = 0; i < n; ++i) {
    keys.push_back(zarq::credentials::NewStaticCredentials(
        "QKIDBENCHMARK0000001", "bench/secret/key/of/forty/characters/" + std::to_string(1000 + i),
        ""));
    keys.back()->Get();
  }
  return keys;
}

void SignLoop(benchmark::State& state,
              std::vector<std::shared_ptr<zarq::credentials::Credentials>> keys) {
  SmallGetSigning sign{std::move(keys)};
  for (auto _ : state) sign();
}

void BM_SignerSign(benchmark::State& state) { SignLoop(state, {Keys()}); }
BENCHMARK(BM_SignerSign);

void BM_SignSDKRequest(benchmark::State& state) {
  zarq::Config cfg;
  cfg.Credentials = Keys();
  zarq::request::ClientInfo info{.ServiceName = "kvarn",
                                 .Endpoint = kURL,
                                 .SigningName = "kvarn",
                                 .SigningRegion = "zi-voro-1"};
  auto req = zarq::request::New(cfg, info, {}, nullptr, {.Name = "GetObject", .HTTPMethod = "GET"},
                                {}, {});
  req->HTTPRequest->Header.Set("User-Agent", "zarq-sdk-vesk/1.47.10 (c++; linux; amd64)");
  std::function<TimePoint()> clock = [] { return kNow; };
  for (auto _ : state) {
    v4::SignSDKRequestWithCurrentTime(*req, clock);
    benchmark::DoNotOptimize(req->Error);
  }
}
BENCHMARK(BM_SignSDKRequest);

// Signer::Sign when the signing key is not known yet: every signing uses
// another secret, so the four key derivations run each time.
void BM_SignerSignNewKey(benchmark::State& state) { SignLoop(state, NewKeys(1024)); }
BENCHMARK(BM_SignerSignNewKey);

// A presigned URL from scratch: a new SDK request for an object GET, then
// Presign through the request's Sign list.
struct NewRequestAndPresign {
  zarq::Config cfg;
  zarq::request::ClientInfo info{.ServiceName = "kvarn",
                                 .Endpoint = "https://kvarn.zi-voro-1.zarqapis.test",
                                 .SigningName = "kvarn",
                                 .SigningRegion = "zi-voro-1"};
  zarq::request::Handlers handlers;
  zarq::request::Operation op{.Name = "GetObject",
                              .HTTPMethod = "GET",
                              .HTTPPath = "/reports-bucket/app-17/analysis.json?versionId=3"};

  NewRequestAndPresign() {
    cfg.Credentials = Keys();
    handlers.Sign.PushBackNamed(v4::SignRequestHandler);
  }
  void operator()() const {
    auto req = zarq::request::New(cfg, info, handlers, nullptr, op, {}, {});
    auto url = req->Presign(std::chrono::minutes(15));
    benchmark::DoNotOptimize(url);
  }
};

void BM_NewRequestAndPresign(benchmark::State& state) {
  const NewRequestAndPresign presign;
  for (auto _ : state) presign();
}
BENCHMARK(BM_NewRequestAndPresign);

// The baseline: the HMAC chain and the hash of the canonical request. With
// `n` secrets it takes them in turn, each read from a text of its own, as a
// signing with a new key every time has to read a secret it did not read
// just before.
struct BareHashes {
  std::string canonical, string_to_sign;
  std::vector<std::string> secrets;
  mutable size_t next = 0;

  explicit BareHashes(int n = 1) {
    std::tie(canonical, string_to_sign) = SigningTexts();
    if (n == 1) {
      secrets.push_back("ZARQ4" + Keys()->Get().value.SecretAccessKey);
    } else {
      for (const auto& keys : NewKeys(n)) {
        secrets.push_back("ZARQ4" + keys->Get().value.SecretAccessKey);
      }
    }
  }
  void operator()() const {
    namespace crypto = zarq::crypto;
    const std::string& secret = secrets[next++ % secrets.size()];
    crypto::Sha256Sum k = crypto::HmacSha256(secret, "20240506");
    k = crypto::HmacSha256(crypto::AsText(k), "zi-voro-1");
    k = crypto::HmacSha256(crypto::AsText(k), "kvarn");
    k = crypto::HmacSha256(crypto::AsText(k), "zarq4_request");
    crypto::Sha256Sum sig = crypto::HmacSha256(crypto::AsText(k), string_to_sign);
    crypto::Sha256Sum hash = crypto::Sha256(canonical);
    benchmark::DoNotOptimize(sig);
    benchmark::DoNotOptimize(hash);
  }
};

void BM_BareHashes(benchmark::State& state) {
  const BareHashes bare;
  for (auto _ : state) bare();
  state.counters["canonical_bytes"] = static_cast<double>(bare.canonical.size());
}
BENCHMARK(BM_BareHashes);

// The same work through OpenSSL's one-shot HMAC() and EVP_Digest() calls, the
// way a caller without a hash layer of its own would write it.
void BM_BareHashesOneShot(benchmark::State& state) {
  auto [canonical, string_to_sign] = SigningTexts();
  std::string secret = "ZARQ4" + Keys()->Get().value.SecretAccessKey;
  auto hmac = [](std::string_view key, std::string_view data, unsigned char* out) {
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  };
  for (auto _ : state) {
    unsigned char k[32], sig[32], hash[32];
    auto text = [&] { return std::string_view(reinterpret_cast<char*>(k), sizeof k); };
    hmac(secret, "20240506", k);
    hmac(text(), "zi-voro-1", k);
    hmac(text(), "kvarn", k);
    hmac(text(), "zarq4_request", k);
    hmac(text(), string_to_sign, sig);
    unsigned int n = 0;
    EVP_Digest(canonical.data(), canonical.size(), hash, &n, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(sig);
    benchmark::DoNotOptimize(hash);
  }
}
BENCHMARK(BM_BareHashesOneShot);

// What signing with a cached key still needs: the hash of the canonical
// request and the HMAC of the string to sign under the signing key.
struct CachedKeyHashes {
  std::string canonical, string_to_sign;
  v4::Digest key;

  CachedKeyHashes() {
    std::tie(canonical, string_to_sign) = SigningTexts();
    key =
        v4::DeriveSigningKey(Keys()->Get().value.SecretAccessKey, "20240506", "zi-voro-1", "kvarn");
  }
  void operator()() const {
    v4::Digest hash = zarq::crypto::Sha256(canonical);
    v4::Digest sig = zarq::crypto::HmacSha256(zarq::crypto::AsText(key), string_to_sign);
    benchmark::DoNotOptimize(hash);
    benchmark::DoNotOptimize(sig);
  }
};

constexpr std::string_view kWholeChain =
    "the four HMAC-SHA256 key derivations, HMAC-SHA256 of the string to sign and SHA-256 of a "
    "text as long as the canonical request, with the signer's own hash functions";
constexpr std::string_view kWholeChainNewSecrets =
    "the four HMAC-SHA256 key derivations, HMAC-SHA256 of the string to sign and SHA-256 of a "
    "text as long as the canonical request, with the signer's own hash functions, from the same "
    "4,096 secrets as the signer's in turn, each read from a text of its own";

// The paired rows.
void PrintRows() {
  constexpr int kBatch = 200;
  const BareHashes chain;
  if (bench::Wanted("cached key")) {
    bench::PrintRow(
        "signer, small GET, cached key", "Signer::Sign",
        bench::Pair(kBatch, SmallGetSigning{{Keys()}}, CachedKeyHashes()), {1.5},
        "SHA-256 of a text as long as the canonical request and HMAC-SHA256 of the string to "
        "sign under a signing key derived before, with the signer's own hash functions");
  }
  if (bench::Wanted("new key")) {
    // A new secret for every signing (more than the signer keeps keys of):
    // the key is derived each time.
    bench::PrintRow("signer, small GET, new key every time", "Signer::Sign",
                    bench::Pair(kBatch, SmallGetSigning{NewKeys(4096)}, BareHashes(4096)), {1.3},
                    kWholeChainNewSecrets);
    // The row's earlier reference, for comparison: the chain from one secret
    // that stays in the processor's cache, which no new key does.
    bench::PrintRow("signer, small GET, new key every time, against one secret", "Signer::Sign",
                    bench::Pair(kBatch, SmallGetSigning{NewKeys(4096)}, chain), {1.3}, kWholeChain);
  }
  if (bench::Wanted("presign")) {
    bench::PrintRow("signer, new SDK request presigned", "request::New + Presign",
                    bench::Pair(kBatch, NewRequestAndPresign(), chain), {2.0}, kWholeChain);
  }
}

// The ratio lines after the table (CPU time per iteration).
void PrintTableSummary(const bench::MedianReporter& r) {
  if (double bare = r.CpuTime("BM_BareHashes"); bare > 0) {
    std::printf("ratio Signer::Sign / bare hashes:        %.2f\n",
                r.CpuTime("BM_SignerSign") / bare);
    std::printf("ratio SignSDKRequest / bare hashes:      %.2f\n",
                r.CpuTime("BM_SignSDKRequest") / bare);
    std::printf("ratio Signer::Sign, new key / bare:      %.2f\n",
                r.CpuTime("BM_SignerSignNewKey") / bare);
    std::printf("ratio new request + Presign / bare:      %.2f\n",
                r.CpuTime("BM_NewRequestAndPresign") / bare);
  }
  if (double one_shot = r.CpuTime("BM_BareHashesOneShot"); one_shot > 0) {
    std::printf("ratio Signer::Sign / one-shot OpenSSL:   %.2f\n",
                r.CpuTime("BM_SignerSign") / one_shot);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return bench::RunTableAndRows(argc, argv, PrintTableSummary, PrintRows);
}
