#include "zarqsdk/zarq/signer/v4/detail/body.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <typeinfo>

#include "zarqsdk/base/encoding/hex.h"
#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/zarq/crypto/digest.h"
#include "zarqsdk/zarq/request/request.h"
#include "zarqsdk/zarq/signer/v4/keycache.h"
#include "zarqsdk/zarq/signer/v4/v4.h"

namespace zarq::signer::v4 {
namespace {

// The demangled name of the dynamic type of `r`.
std::string TypeNameOf(const Reader& r) {
  const char* mangled = typeid(r).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  return name;
}

// Whether the body can be rewound after hashing. A request's per-attempt view
// seeks exactly when the payload behind it does.
bool BodySeekable(const ReadSeeker& body) {
  if (auto view = dynamic_cast<const request::OffsetReader*>(&body)) {
    return IsReaderSeekable(view->Buffer());
  }
  return IsReaderSeekable(&body);
}

const Reader& PayloadOf(const ReadSeeker& body) {
  if (auto view = dynamic_cast<const request::OffsetReader*>(&body); view && view->Buffer()) {
    return *view->Buffer();
  }
  return body;
}

HexDigest ToHex(const Digest& d) {
  HexDigest out;
  zarq::base::encoding::PutHex(out.data(), d);
  return out;
}

// Hashes what remains of `body` from its current position in one pass
// (exactly the remaining length when it is known) and seeks back.
std::expected<HexDigest, zarq::base::Error> HashRemaining(ReadSeeker& body) {
  auto start = body.Seek(0, Whence::kCurrent);
  if (!start) return std::unexpected(start.error());
  auto remaining = SeekerLen(&body);
  if (!remaining) return std::unexpected(remaining.error());
  HexDigest empty;
  std::copy_n(kEmptyStringSHA256, empty.size(), empty.begin());
  if (*remaining == 0) return empty;
  crypto::Digest hash(crypto::Algorithm::kSHA256);
  zarq::base::Error read_err;
  std::array<char, 32 * 1024> buf;
  int64_t left = *remaining;  // < 0: read to the end
  constexpr int kMaxIdleReads = 100;
  int idle = 0;
  while (left != 0) {
    size_t want = buf.size();
    if (left > 0 && static_cast<uint64_t>(left) < want) want = static_cast<size_t>(left);
    auto [n, err] = body.Read(std::span<char>(buf.data(), want));
    hash.Update(std::string_view(buf.data(), n));
    if (left > 0) left -= static_cast<int64_t>(n);
    if (err) {
      if (!IsEOF(err)) {
        read_err = err;
      } else if (left > 0) {
        // The body ended before its own length: the digest would not match
        // what the length promises.
        read_err = ErrUnexpectedEOF();
      }
      break;
    }
    // A reader that keeps returning nothing would loop for ever.
    idle = n == 0 ? idle + 1 : 0;
    if (idle >= kMaxIdleReads) {
      read_err = ErrNoProgress();
      break;
    }
  }
  if (auto back = body.Seek(*start, Whence::kStart); !back) return std::unexpected(back.error());
  if (read_err) return std::unexpected(read_err);
  Digest sum;
  hash.SumInto(sum);
  return ToHex(sum);
}

}  // namespace

std::expected<HexDigest, zarq::base::Error> HashBody(ReadSeeker& body) {
  if (!BodySeekable(body)) {
    return std::unexpected(
        zarq::base::Errorf("cannot use unseekable request body %s, for signed request with body",
                           TypeNameOf(PayloadOf(body))));
  }
  return HashRemaining(body);
}

}  // namespace zarq::signer::v4
