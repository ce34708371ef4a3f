// Puts an object with a request signed by the SDK's signer, in a program
// that links OpenSSL's static library and calls it itself: the body's
// SHA-256 comes from OpenSSL directly and must match the digest the signer
// put into the signed request.
//
//   signed_request URL ACCESS_KEY_ID SECRET_KEY BODY
//
// Prints the reply's status code and the body's digest.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "zarqsdk/zarq/credentials/credentials.h"
#include "zarqsdk/zarq/http/http.h"
#include "zarqsdk/zarq/io.h"
#include "zarqsdk/zarq/signer/v4/v4.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: signed_request URL ACCESS_KEY_ID SECRET_KEY BODY\n");
    return 2;
  }
  const std::string body = argv[4];
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (EVP_Digest(body.data(), body.size(), md, &md_len, EVP_sha256(), nullptr) != 1) return 1;
  std::string digest;
  for (unsigned int i = 0; i < md_len; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", md[i]);
    digest += hex;
  }

  auto url = zarq::http::URL::Parse(argv[1]);
  if (!url) return 1;
  zarq::http::Request req;
  req.Method = "PUT";
  req.URL = *url;
  req.ContentLength = static_cast<int64_t>(body.size());
  auto signer =
      zarq::signer::v4::NewSigner(zarq::credentials::NewStaticCredentials(argv[2], argv[3], ""));
  auto signed_headers = signer.Sign(req, std::make_shared<zarq::BytesReader>(body), "kvarn",
                                    "zi-voro-1", std::chrono::system_clock::now());
  if (!signed_headers) {
    std::fprintf(stderr, "sign: %s\n", zarq::base::ErrorText(signed_headers.error()).c_str());
    return 1;
  }
  if (req.Header.Get("X-Qvo-Content-Sha256") != digest) {
    std::fprintf(stderr, "the signer's digest %s is not %s\n",
                 req.Header.Get("X-Qvo-Content-Sha256").c_str(), digest.c_str());
    return 1;
  }
  auto reply = zarq::http::DefaultClient()->Do(req);
  if (!reply) {
    std::fprintf(stderr, "send: %s\n", zarq::base::ErrorText(reply.error()).c_str());
    return 1;
  }
  (*reply)->Body->Close();
  std::printf("%d %s\n", (*reply)->StatusCode, digest.c_str());
  return 0;
}
