/*
 * Computes MD5, SHA-1 and SHA-256 digests and HMAC-SHA256 over OpenSSL's EVP calls. The one-call
 * functions share a context per thread and algorithm, while a Digest owns its own. Both rely on
 * one rule: a context is initialised when made and again by Finish, so callers go straight to
 * updating it. A function must therefore finish what it began before the same thread uses that
 * algorithm's shared context again.
 */
#include "zarqsdk/zarq/crypto/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

namespace zarq::crypto {
namespace {

constexpr size_t kSha256Block = 64;

// The algorithm objects, fetched once (fetching per call costs more than the
// hash of a short text).
const EVP_MD* Md(Algorithm algorithm) {
  // Runs inside static initialisers, so a throw leaves the static unset and the next call tries
  // again; a fetched object is kept for the life of the process.
  static const auto fetch = [](const char* name) {
    EVP_MD* m = EVP_MD_fetch(nullptr, name, nullptr);
    if (!m) throw std::runtime_error(std::string(name) + " is not available in this OpenSSL");
    return m;
  };
  switch (algorithm) {
    case Algorithm::kMD5: {
      static EVP_MD* md = fetch("MD5");
      return md;
    }
    case Algorithm::kSHA1: {
      static EVP_MD* md = fetch("SHA1");
      return md;
    }
    case Algorithm::kSHA256:
      break;
  }
  static EVP_MD* md = fetch("SHA256");
  return md;
}

struct CtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_MD_CTX, CtxDeleter>;

CtxPtr NewCtx(Algorithm algorithm) {
  CtxPtr c(EVP_MD_CTX_new());
  if (!c || EVP_DigestInit_ex2(c.get(), Md(algorithm), nullptr) != 1) throw std::bad_alloc();
  return c;
}

// One context per thread and algorithm for the one-call functions.
EVP_MD_CTX* ThreadCtx(Algorithm algorithm) {
  // Indexed by the enum's value, kMD5 0 to kSHA256 2, so a new algorithm needs a fourth slot.
  thread_local std::array<CtxPtr, 3> ctxs;
  CtxPtr& c = ctxs[static_cast<size_t>(algorithm)];
  if (!c) c = NewCtx(algorithm);
  return c.get();
}

// Writes the digest to `out` and makes the context ready for the next one.
void Finish(EVP_MD_CTX* c, Algorithm algorithm, unsigned char* out) {
  unsigned int n = 0;
  EVP_DigestFinal_ex(c, out, &n);
  EVP_DigestInit_ex2(c, Md(algorithm), nullptr);
}

template <Algorithm A, size_t N = SizeOf(A)>
std::array<unsigned char, N> OneCall(std::string_view data) {
  EVP_MD_CTX* c = ThreadCtx(A);
  EVP_DigestUpdate(c, data.data(), data.size());
  std::array<unsigned char, N> sum;
  Finish(c, A, sum.data());
  return sum;
}

}  // namespace

Md5Sum Md5(std::string_view data) { return OneCall<Algorithm::kMD5>(data); }
Sha1Sum Sha1(std::string_view data) { return OneCall<Algorithm::kSHA1>(data); }
Sha256Sum Sha256(std::string_view data) { return OneCall<Algorithm::kSHA256>(data); }

Sha256Sum HmacSha256(std::string_view key, std::string_view data) {
  constexpr Algorithm kAlg = Algorithm::kSHA256;
  unsigned char pad[kSha256Block];
  Sha256Sum long_key;
  // A key over 64 bytes is replaced by its 32-byte hash; this must come before the context is used
  // below, as Sha256 runs on the same thread context.
  if (key.size() > kSha256Block) {
    long_key = Sha256(key);
    key = AsText(long_key);
  }
  EVP_MD_CTX* c = ThreadCtx(kAlg);
  std::memset(pad, 0x36, kSha256Block);
  // Bytes past the key's end stay 0x36, which equals padding the key with zeros.
  for (size_t i = 0; i < key.size(); ++i) pad[i] ^= static_cast<unsigned char>(key[i]);
  EVP_DigestUpdate(c, pad, kSha256Block);
  EVP_DigestUpdate(c, data.data(), data.size());
  Sha256Sum inner;
  Finish(c, kAlg, inner.data());
  // 0x36 ^ 0x5c turns the inner pad into the outer one.
  for (size_t i = 0; i < kSha256Block; ++i) pad[i] ^= 0x36 ^ 0x5c;
  EVP_DigestUpdate(c, pad, kSha256Block);
  EVP_DigestUpdate(c, inner.data(), inner.size());
  Sha256Sum out;
  Finish(c, kAlg, out.data());
  OPENSSL_cleanse(pad, sizeof pad);
  // True only if the long key was hashed above; otherwise long_key was never written.
  if (key.data() == reinterpret_cast<const char*>(long_key.data())) {
    OPENSSL_cleanse(long_key.data(), long_key.size());
  }
  return out;
}

// The raw pointer takes over ownership from the unique_ptr, and the destructor frees it.
Digest::Digest(Algorithm algorithm) : algorithm_(algorithm), ctx_(NewCtx(algorithm).release()) {}

Digest::~Digest() { EVP_MD_CTX_free(ctx_); }

void Digest::Update(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }

std::expected<size_t, zarq::base::Error> Digest::Write(std::string_view data) {
  if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) {
    return std::unexpected(zarq::base::NewError("digest update failed"));
  }
  return data.size();
}

std::string Digest::Sum() {
  std::string out(Size(), '\0');
  Finish(ctx_, algorithm_, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

void Digest::SumInto(std::span<unsigned char> out) {
  // The final call gets no buffer length, so the size is checked first; a throw leaves the running
  // digest untouched.
  if (out.size() != Size()) throw std::length_error("Digest::SumInto: wrong size");
  Finish(ctx_, algorithm_, out.data());
}

}  // namespace zarq::crypto
