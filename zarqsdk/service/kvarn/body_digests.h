// The digests a PutObject or UploadPart request carries for its body: the
// MD5 ("Content-MD5", base64) and the SHA-256 ("X-Qvo-Content-Sha256",
// lowercase hex, which the signer takes as the payload digest). The request
// computes them itself when it is built, reading its body once through both;
// a caller that has computed them already (the upload manager does, for a
// part while the part before it is on the wire) hands them over instead.
//
//   kvarn::BodyDigester d;
//   d.Write(bytes);                                   // all of the body
//   client->UploadPartWithContext(ctx, in, {kvarn::WithBodyDigests(d.Sum())});
//
// Thread-safety: a BodyDigester belongs to one thread at a time; the option
// may be applied to any number of requests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "zarqsdk/zarq/io.h"
#include "zarqsdk/zarq/request/request.h"

namespace zarq::service::kvarn {

struct BodyDigests {
  std::string ContentMD5;     // base64 of the MD5
  std::string ContentSHA256;  // lowercase hex of the SHA-256
};

// Both digests of the bytes written to it.
class BodyDigester final : public Writer {
 public:
  BodyDigester();
  ~BodyDigester() override;
  BodyDigester(const BodyDigester&) = delete;
  BodyDigester& operator=(const BodyDigester&) = delete;

  std::expected<size_t, zarq::base::Error> Write(std::string_view data) override;
  // The digests of everything written; the digester is spent afterwards.
  BodyDigests Sum();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The request takes `digests` as those of its body (from where it stands when
// the request is built): it sends exactly the headers it would have computed,
// under the same conditions, without reading the body for them. The digests
// must be those of the body the request sends.
request::Option WithBodyDigests(BodyDigests digests);

}  // namespace zarq::service::kvarn
