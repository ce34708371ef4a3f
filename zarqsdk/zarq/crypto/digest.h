// Message digests of the SDK and the program: MD5, SHA-1 and SHA-256 in one
// call or streamed through the Writer interface, and HMAC-SHA256, over
// OpenSSL's EVP interface (its headers stay in digest.cc).
//
// Each algorithm is looked up once per process and the one-call functions
// reuse one context per thread, so hashing a short text costs no lookup and
// no allocation.
//
// Thread-safety: a Digest belongs to one thread at a time; the functions are
// reentrant. Key material passed to HmacSha256 is wiped from its scratch
// buffers before it returns.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/io.h"

struct evp_md_ctx_st;

namespace zarq::crypto {

enum class Algorithm { kMD5, kSHA1, kSHA256 };

using Md5Sum = std::array<unsigned char, 16>;
using Sha1Sum = std::array<unsigned char, 20>;
using Sha256Sum = std::array<unsigned char, 32>;

// The size of the algorithm's digest in bytes.
constexpr size_t SizeOf(Algorithm algorithm) {
  return algorithm == Algorithm::kMD5 ? 16 : algorithm == Algorithm::kSHA1 ? 20 : 32;
}

Md5Sum Md5(std::string_view data);
Sha1Sum Sha1(std::string_view data);
Sha256Sum Sha256(std::string_view data);
Sha256Sum HmacSha256(std::string_view key, std::string_view data);

// Zeroes secret bytes (keys, secrets, signatures) so that the writes stay
// even where the buffer is not read again, as with OPENSSL_cleanse but
// at the speed of memset.
inline void Wipe(void* bytes, size_t n) {
  if (n == 0) return;
  std::memset(bytes, 0, n);
  asm volatile("" : : "r"(bytes) : "memory");
}

// The bytes of a digest as a text (to encode it, or to key the next HMAC).
template <size_t N>
std::string_view AsText(const std::array<unsigned char, N>& sum) {
  return {reinterpret_cast<const char*>(sum.data()), N};
}

// A digest of what streams through it, fed with Update or as a Writer.
class Digest final : public Writer {
 public:
  explicit Digest(Algorithm algorithm);
  ~Digest() override;
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void Update(std::string_view data);
  // Never fails for the algorithms above; the error is the interface's.
  std::expected<size_t, zarq::base::Error> Write(std::string_view data) override;

  size_t Size() const { return SizeOf(algorithm_); }
  // The digest of what was written as raw bytes; the digest starts over.
  std::string Sum();
  // The same into `out`, which holds exactly Size() bytes.
  void SumInto(std::span<unsigned char> out);

 private:
  Algorithm algorithm_;
  evp_md_ctx_st* ctx_;
};

}  // namespace zarq::crypto
