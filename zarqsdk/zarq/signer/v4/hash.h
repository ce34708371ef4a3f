// The hashes of the signer: streaming SHA-256, HMAC-SHA256 and lower-case
// hex, over OpenSSL's EVP interface (the headers stay in hash.cc).
//
// Thread-safety: a Sha256 belongs to one thread at a time; the functions are
// reentrant. Key material passed to HmacSha256 is wiped from its scratch
// buffers before it returns.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zarq::signer::v4 {

using Digest = std::array<unsigned char, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  // The digest; the hash starts over afterwards.
  Digest Final();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

Digest Sha256Of(std::string_view data);
Digest HmacSha256(std::string_view key, std::string_view data);

// Lower-case hexadecimal.
std::string HexEncode(const Digest& d);
void AppendHex(std::string& out, const Digest& d);

inline std::string_view AsText(const Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

}  // namespace zarq::signer::v4
