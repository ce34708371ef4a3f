/*
 * Computes SHA-256 and HMAC-SHA256 through OpenSSL contexts that NewCtx hands out initialised and
 * Finish puts back in that state. A Sha256 owns its context, so it can stay half fed while the
 * one-shot functions run. Those share one context per thread, so each hash on it must be finished
 * before the next begins.
 */
#include "zarqsdk/zarq/signer/v4/hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>

#include "zarqsdk/base/encoding/hex.h"

namespace zarq::signer::v4 {
namespace {

constexpr size_t kBlock = 64;

// The algorithm object, fetched once (fetching per call costs more than the
// hash of a short text).
const EVP_MD* Md() {
  // A failed fetch throws before `md` is set, so the next call tries again.
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!m) throw std::runtime_error("SHA256 is not available in this OpenSSL");
    return m;
  }();
  return md;
}

struct CtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_MD_CTX, CtxDeleter>;

CtxPtr NewCtx() {
  CtxPtr c(EVP_MD_CTX_new());
  if (!c || EVP_DigestInit_ex2(c.get(), Md(), nullptr) != 1) throw std::bad_alloc();
  return c;
}

// One context per thread for the one-shot functions.
EVP_MD_CTX* ThreadCtx() {
  thread_local CtxPtr ctx = NewCtx();
  return ctx.get();
}

Digest Finish(EVP_MD_CTX* c) {
  Digest d;
  unsigned int n = 0;
  EVP_DigestFinal_ex(c, d.data(), &n);
  // Starts the next hash here, since callers go straight to their updates without an init.
  EVP_DigestInit_ex2(c, Md(), nullptr);
  return d;
}

}  // namespace

struct Sha256::Ctx {
  CtxPtr c = NewCtx();
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {}
Sha256::~Sha256() = default;

void Sha256::Update(std::string_view data) {
  EVP_DigestUpdate(ctx_->c.get(), data.data(), data.size());
}

Digest Sha256::Final() { return Finish(ctx_->c.get()); }

Digest Sha256Of(std::string_view data) {
  EVP_MD_CTX* c = ThreadCtx();
  EVP_DigestUpdate(c, data.data(), data.size());
  return Finish(c);
}

Digest HmacSha256(std::string_view key, std::string_view data) {
  unsigned char pad[kBlock];
  Digest long_key;
  // A key of 65 bytes or more is replaced by its 32-byte digest; one of 64 is used as it is.
  if (key.size() > kBlock) {
    long_key = Sha256Of(key);
    key = AsText(long_key);
  }
  EVP_MD_CTX* c = ThreadCtx();
  // Bytes past the key's end count as zero, and 0 ^ 0x36 is 0x36.
  std::memset(pad, 0x36, kBlock);
  for (size_t i = 0; i < key.size(); ++i) pad[i] ^= static_cast<unsigned char>(key[i]);
  EVP_DigestUpdate(c, pad, kBlock);
  EVP_DigestUpdate(c, data.data(), data.size());
  Digest inner = Finish(c);
  // 0x36 ^ 0x5c turns the inner pad into the outer one.
  for (size_t i = 0; i < kBlock; ++i) pad[i] ^= 0x36 ^ 0x5c;
  EVP_DigestUpdate(c, pad, kBlock);
  EVP_DigestUpdate(c, inner.data(), inner.size());
  Digest out = Finish(c);
  OPENSSL_cleanse(pad, sizeof pad);
  // True only when the key was hashed above and so points into `long_key`.
  if (key.data() == reinterpret_cast<const char*>(long_key.data())) {
    OPENSSL_cleanse(long_key.data(), long_key.size());
  }
  return out;
}

void AppendHex(std::string& out, const Digest& d) { zarq::base::encoding::AppendHex(out, d); }

std::string HexEncode(const Digest& d) { return zarq::base::encoding::HexEncode(d); }

}  // namespace zarq::signer::v4
