/*
 * Fetches a release manifest over HTTP to tell the user about a different published version, and
 * can download a package that must pass a checksum and a signature test. CheckUpgrade runs Check,
 * which probes the release location, asks the downloader for the manifest and turns it into text
 * with UpgradeNotice. DownloadPackage works in a chain: key manifest, public key, checksum,
 * signature, then the package itself, hashed while it is written. Both manifests are kept in the
 * downloader after the first success, without a lock, so calls on one downloader must not overlap.
 * Failures travel upward as values, and CheckUpgrade ends that path by logging them.
 */
#include "baxtrel/upgrade/upgrade.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>

#include "baxtrel/utils/errors/unmarshal.h"
#include "baxtrel/utils/log/logger.h"
#include "baxtrel/utils/manifestutil/template.h"
#include "baxtrel/utils/osutil/path.h"
#include "baxtrel/utils/term/term.h"
#include "zarqsdk/base/encoding/hex.h"
#include "zarqsdk/base/strings/strings.h"
#include "zarqsdk/zarq/crypto/digest.h"
#include "zarqsdk/zarq/http/http.h"

namespace baxtrel::upgrade {
namespace {

constexpr std::chrono::milliseconds kHandshakeLimit{5000};
constexpr std::chrono::milliseconds kHeaderLimit{5000};
constexpr std::chrono::milliseconds kProbeLimit{5000};
// The check's whole manifest download, body included: a site that sends the
// headers and then stalls ends the check instead of holding the command.
constexpr std::chrono::milliseconds kManifestLimit{10000};

// The null test matters because a std::string cannot be built from a null pointer. An unset
// variable and one set to nothing look the same to callers, which all treat an empty result as
// "not given".
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The platform's certificate store: the file OpenSSL's SSL_CERT_FILE names,
// else the system bundle (an empty text).
std::string PlatformTrustStore() {
  const std::string file = Env("SSL_CERT_FILE");
  if (file.empty()) return "";
  auto pem = osutil::ReadBoundedFile(*osutil::NewOsFs(), file);
  return pem ? *pem : std::string();
}

// Builds its client on the first Get and reuses it afterwards, so the time limits and the
// certificate text are fixed at that moment: a later change of SSL_CERT_FILE has no effect on this
// object.
class httpGetterImpl final : public HttpGetter {
 public:
  explicit httpGetterImpl(std::chrono::milliseconds whole_request)
      : whole_request_(whole_request) {}

  std::expected<std::shared_ptr<zarq::http::Response>, zarq::base::Error> Get(
      const zarq::Context& ctx, const std::string& url) override {
    // Nothing starts once the caller has given up.
    if (ctx.Done()) return std::unexpected(ctx.Err());
    // A malformed address is reported here, before a client is built or a connection opened.
    auto parsed = zarq::http::URL::Parse(url);
    if (!parsed) return std::unexpected(parsed.error());
    // Passing the context on lets a cancellation end a request already under way; the test above
    // covers just the time before it starts.
    return Client()->Do({.Method = "GET", .URL = *parsed, .Ctx = ctx});
  }

 private:
  const std::shared_ptr<zarq::http::Client>& Client() {
    // call_once makes concurrent first calls wait for a single construction. Were the construction
    // to throw, the flag would stay unset and the next call would try again.
    std::call_once(once_, [this] {
      zarq::http::ClientOptions o;
      o.ProxyFromEnvironment = false;
      o.TLSHandshakeTimeout = kHandshakeLimit;
      o.ResponseHeaderTimeout = kHeaderLimit;
      o.Timeout = whole_request_;
      o.CABundlePEM = PlatformTrustStore();
      client_ = zarq::http::NewClient(std::move(o));
    });
    return client_;
  }

  std::chrono::milliseconds whole_request_;
  std::once_flag once_;
  std::shared_ptr<zarq::http::Client> client_;
};

// The body of a GET of `uri`: at most `limit` bytes, of an answer with
// status 200. Failures are logged as those of the manifest are.
std::expected<std::string, zarq::base::Error> FetchFile(HttpGetter& http, const zarq::Context& ctx,
                                                        const std::string& uri, size_t limit) {
  auto resp = http.Get(ctx, uri);
  if (!resp) {
    log::Errorf("Error querying uri %s: %v", uri, resp.error());
    return std::unexpected(resp.error());
  }
  zarq::base::Error err;
  std::string text;
  if ((*resp)->StatusCode != 200) {
    err = zarq::base::Errorf("unexpected status %s", (*resp)->Status);
  } else {
    // Asking for one byte beyond the limit is what tells a full-size body from an oversized one.
    // With a limit of 4096, a body of 4096 bytes is accepted, while a longer one yields 4097 bytes
    // and is refused, without reading the rest of it.
    auto read = zarq::ReadAtMost(*(*resp)->Body, limit + 1);
    text = std::move(read.value);
    err = read.err;
    if (!err && text.size() > limit) err = zarq::base::Errorf("more than %d bytes", limit);
  }
  (*resp)->Body->Close();
  if (err) {
    log::Errorf("Error reading response body of uri %s: %v", uri, err);
    return std::unexpected(err);
  }
  return text;
}

// Whether `checksum` (blanks around it aside) is the lower-case hex form of
// `digest`.
bool ChecksumMatches(const zarq::crypto::Sha256Sum& digest, std::string_view checksum) {
  // The comparison covers the whole trimmed text. A trailing line break is harmless, but
  // upper-case digits or a file name after the digest make it fail.
  return zarq::base::strings::TrimSpace(checksum) == zarq::base::encoding::HexEncode(digest);
}

// Writes what it is given to a file and hashes it, up to a limit.
class hashingWriter final : public zarq::Writer {
 public:
  hashingWriter(osutil::File& file, size_t limit) : file_(file), limit_(limit) {}
  std::expected<size_t, zarq::base::Error> Write(std::string_view data) override {
    // written_ never exceeds limit_, so the subtraction cannot wrap around. With a limit of 10 and
    // 8 bytes written, a chunk of 2 passes and a chunk of 3 is refused whole, before any of it
    // reaches the file.
    if (data.size() > limit_ - written_) {
      return std::unexpected(zarq::base::Errorf("the package is larger than %d bytes", limit_));
    }
    // The file comes first: the hash and the count advance only for data whose write succeeded, so
    // the digest describes what the file was given.
    if (zarq::base::Error err = file_.Write(data)) return std::unexpected(err);
    sha_.Update(data);
    written_ += data.size();
    return data.size();
  }
  zarq::crypto::Sha256Sum Final() {
    zarq::crypto::Sha256Sum sum;
    sha_.SumInto(sum);
    return sum;
  }

 private:
  // Borrowed, not owned: the file must outlive this writer.
  osutil::File& file_;
  size_t limit_;
  size_t written_ = 0;
  zarq::crypto::Digest sha_{zarq::crypto::Algorithm::kSHA256};
};

// Splits the header text of a PEM block into names and values at the first colon of each line:
// "Proc-Type: 4,ENCRYPTED" gives the name "Proc-Type" and the value "4,ENCRYPTED". Lines without a
// colon are skipped, and a repeated name keeps its last value.
std::map<std::string, std::string> PemHeaders(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack a line break. Without this case npos + 1 would wrap to 0, the text
    // would never shrink and the loop would not end.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out[std::string(zarq::base::strings::TrimSpace(line.substr(0, colon)))] =
        std::string(zarq::base::strings::TrimSpace(line.substr(colon + 1)));
  }
  return out;
}

}  // namespace

// This object owns the key: whoever passes a pointer to the constructor must not free it as well.
PublicKey::~PublicKey() { EVP_PKEY_free(key_); }

// Compares the base algorithm, so a key restricted to RSA-PSS, which has an identifier of its own
// in OpenSSL, does not count as RSA here.
bool PublicKey::IsRSA() const { return EVP_PKEY_get_base_id(key_) == EVP_PKEY_RSA; }

std::pair<std::optional<PemBlock>, std::string> signatureHelper::Decode(std::string_view data) {
  // Starts as the "no block" answer, so each early return and a failed read hand back the whole
  // input unchanged.
  std::pair<std::optional<PemBlock>, std::string> out{std::nullopt, std::string(data)};
  // BIO_new_mem_buf takes its length as an int; a larger size would be cut or turn negative, and a
  // negative length means "measure a C string".
  if (data.size() > static_cast<size_t>(INT_MAX)) return out;
  // The BIO reads straight from `data` without copying it, so the view must stay valid until
  // BIO_free.
  BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  if (bio == nullptr) return out;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* bytes = nullptr;
  long len = 0;
  // On success OpenSSL allocates name, header and bytes, and this function must release them. Text
  // before the BEGIN line is skipped by the reader.
  if (PEM_read_bio(bio, &name, &header, &bytes, &len) == 1) {
    out.first =
        PemBlock{name, PemHeaders(header),
                 std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(len))};
    char* rest = nullptr;
    // What the BIO still holds is the part after the block. It points into the caller's data, not
    // into out.second, so the assignment does not read from the string it overwrites.
    const long left = BIO_get_mem_data(bio, &rest);
    out.second.assign(rest, left > 0 ? static_cast<size_t>(left) : 0);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(bytes);
  }
  // A failed read leaves entries in OpenSSL's per-thread error queue, which a later, unrelated
  // OpenSSL call could mistake for its own.
  ERR_clear_error();
  BIO_free(bio);
  return out;
}

std::expected<std::shared_ptr<PublicKey>, zarq::base::Error> signatureHelper::ParsePKIXPublicKey(
    std::string_view der) {
  // d2i_PUBKEY moves this pointer past the bytes it consumed, which is why a separate copy of the
  // start address is used.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = der.size() > static_cast<size_t>(LONG_MAX)
                      ? nullptr
                      : d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  ERR_clear_error();
  if (key == nullptr) return std::unexpected(zarq::base::NewError("not a public key in DER form"));
  // Ownership passes to the PublicKey before the length test, so the key is freed on the error
  // return below too.
  auto out = std::make_shared<PublicKey>(key);
  // A valid key followed by extra bytes still parses, and the pointer then stops short of the end.
  // Requiring it to land exactly on the end accepts just one key and nothing else.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return std::unexpected(zarq::base::NewError("trailing data after the public key"));
  }
  return out;
}

zarq::base::Error signatureHelper::VerifyPKCS1v15(const PublicKey& pub, Hash hash,
                                                  std::string_view hashed, std::string_view sig) {
  if (!pub.IsRSA()) return zarq::base::NewError("not an RSA public key");
  const EVP_MD* md = nullptr;
  // A new Hash value needs a case here; otherwise md stays null and the size query below has no
  // digest to work on.
  switch (hash) {
    case Hash::kSHA256:
      md = EVP_sha256();
      break;
  }
  // `hashed` is the finished digest, not the message: for SHA-256 that means 32 raw bytes, not 64
  // hex characters.
  if (hashed.size() != static_cast<size_t>(EVP_MD_get_size(md))) {
    return zarq::base::NewError("the digest has the wrong length");
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub.get(), nullptr);
  // The order is required by OpenSSL: initialise for verification, then set padding and digest,
  // then verify. The first failing step stops the chain. EVP_PKEY_verify returns 1 for a match, 0
  // for a mismatch and a negative number for other errors, so a plain truth test would accept
  // errors.
  const bool verified =
      ctx != nullptr && EVP_PKEY_verify_init(ctx) > 0 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
      EVP_PKEY_CTX_set_signature_md(ctx, md) > 0 &&
      EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                      reinterpret_cast<const unsigned char*>(hashed.data()), hashed.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  ERR_clear_error();
  return verified ? nullptr : zarq::base::NewError("verification error");
}

std::shared_ptr<HttpGetter> NewHttpGetter(std::chrono::milliseconds whole_request) {
  return std::make_shared<httpGetterImpl>(whole_request);
}

// Versions are compared as plain text, with no notion of older or newer: running 2.0 against a
// published 1.9 also gives the "new version" lines. With running version 1.0, published 1.1 and
// UnhealthyVers holding "*", the override message comes first, then those three lines. When
// running 1.1, "*" does not apply and the result is empty. The message is added once for each
// matching entry.
std::string UpgradeNotice(const std::string& version, const VerManifest& manifest) {
  std::string notice;
  for (const std::string& v : manifest.UnhealthyVers) {
    if (v == version || (v == "*" && version != manifest.PackageVer))
      notice += manifest.OverrideMsg + "\n";
  }
  if (version != manifest.PackageVer) {
    notice += "Your current version: " + version + "\n";
    notice += "There is a new version: " + manifest.PackageVer + " available for upgrade\n";
    notice += "You can run 'baxtrel upgrade' to get the latest version\n";
  }
  return notice;
}

// Without a verifier the OpenSSL one is used; passing another replaces all key and signature
// handling.
packageDownloader::packageDownloader(std::shared_ptr<HttpGetter> http_client,
                                     std::shared_ptr<osutil::FileSystem> fs,
                                     std::shared_ptr<version::CliVer> version_utils,
                                     std::string upgrade_location, std::string key_location,
                                     std::shared_ptr<signatureVerifier> signature_verifier)
    : httpClient_(std::move(http_client)),
      fs_(std::move(fs)),
      versionUtils_(std::move(version_utils)),
      signatureVerifier_(signature_verifier ? std::move(signature_verifier)
                                            : std::make_shared<signatureHelper>()),
      upgradeLocation_(std::move(upgrade_location)),
      keyLocation_(std::move(key_location)) {}

// Reads the file in 64 KiB pieces, so memory use does not grow with its size. It stands apart from
// DownloadPackage, which hashes the bytes as they arrive instead of reading the file again.
zarq::base::Error packageDownloader::CompareChecksum(const std::string& path,
                                                     const std::string& checksum) {
  auto file = fs_->Open(path);
  if (!file) return file.error();
  zarq::crypto::Digest sha(zarq::crypto::Algorithm::kSHA256);
  char buf[65536];
  for (;;) {
    auto n = (*file)->Read(buf, sizeof buf);
    if (!n) return n.error();
    // A read of zero bytes marks the end of the file; an empty file therefore gets the digest of
    // no data and is compared like any other.
    if (*n == 0) break;
    sha.Update(std::string_view(buf, *n));
  }
  zarq::crypto::Sha256Sum sum;
  sha.SumInto(sum);
  if (!ChecksumMatches(sum, checksum)) return errors::InvalidChecksumError();
  return nullptr;
}

std::expected<KeyManifest, zarq::base::Error> packageDownloader::DownloadKeyManifest(
    const zarq::Context& ctx) {
  // Filled only after a complete success, so a failed attempt is retried by the next call.
  if (keyManifest_) return *keyManifest_;
  const std::string uri = keyLocation_ + "/" + std::string(kKeyManifestName);
  auto text = FetchFile(*httpClient_, ctx, uri, static_cast<size_t>(osutil::kMaxReadFileSize));
  if (!text) return std::unexpected(errors::UpgradeRunError()->SetSubError(text.error()));
  std::map<std::string, KeyManifest> sections;
  if (zarq::base::Error err = errors::UnmarshalJson(&*text, &sections))
    return std::unexpected(errors::UpgradeRunError()->SetSubError(err));
  auto it = sections.find(std::string(kKeyManifestSection));
  if (it == sections.end()) return std::unexpected(errors::ManifestMissingSectionError());
  keyManifest_ = it->second;
  return *keyManifest_;
}

// The key itself is not kept, unlike the key manifest: each call fetches the key file again.
// Errors of DownloadKeyManifest pass through as they are, because they already have their final
// form.
std::expected<std::shared_ptr<PublicKey>, zarq::base::Error> packageDownloader::DownloadPublicKey(
    const zarq::Context& ctx) {
  auto manifest = DownloadKeyManifest(ctx);
  if (!manifest) return std::unexpected(manifest.error());
  auto fail = [](std::string text) {
    return std::unexpected(
        errors::UpgradeRunError()->SetSubError(zarq::base::NewError(std::move(text))));
  };
  if (manifest->PublicKey.empty()) return fail("the key manifest names no public key");
  auto pem = FetchFile(*httpClient_, ctx, manifest->PublicKey, kMaxKeyFileSize);
  if (!pem) return std::unexpected(errors::UpgradeRunError()->SetSubError(pem.error()));
  auto [block, rest] = signatureVerifier_->Decode(*pem);
  // The type must match exactly. A block marked "RSA PUBLIC KEY" holds a different DER layout,
  // which the parser below does not expect. Text after the first block is ignored.
  if (!block || block->Type != "PUBLIC KEY") return fail("no PUBLIC KEY block in the key file");
  auto key = signatureVerifier_->ParsePKIXPublicKey(block->Bytes);
  if (!key) return std::unexpected(errors::UpgradeRunError()->SetSubError(key.error()));
  // VerifyPKCS1v15 would refuse such a key too, but only after the whole package had been
  // transferred.
  if (!(*key)->IsRSA()) return fail("the public key is not an RSA key");
  return *key;
}

zarq::base::Error packageDownloader::DownloadPackage(const zarq::Context& ctx, const VerInfo& info,
                                                     const std::string& dest) {
  // Logs an error that is already in its final form, whereas run_error first wraps a bare cause in
  // UpgradeRunError. Using run_error on the key's failure would wrap it twice and hide a missing
  // manifest section.
  auto failed = [&](const zarq::base::Error& err) -> zarq::base::Error {
    log::Errorf("Error downloading package %s: %v", info.PackageKvarnUri, err);
    return err;
  };
  auto run_error = [&](const zarq::base::Error& cause) {
    return failed(errors::UpgradeRunError()->SetSubError(cause));
  };
  if (info.PackageKvarnUri.empty() || info.Sha256ChecksumKvarnUri.empty() ||
      info.SignatureKvarnUri.empty()) {
    return run_error(
        zarq::base::NewError("the manifest names no package, checksum or signature location"));
  }
  // The small files come before the package, so a missing key, checksum or signature ends the
  // download before the large transfer starts.
  auto key = DownloadPublicKey(ctx);
  if (!key) return failed(key.error());
  auto checksum = FetchFile(*httpClient_, ctx, info.Sha256ChecksumKvarnUri, kMaxChecksumFileSize);
  if (!checksum) return run_error(checksum.error());
  auto signature = FetchFile(*httpClient_, ctx, info.SignatureKvarnUri, kMaxSignatureFileSize);
  if (!signature) return run_error(signature.error());
  auto resp = httpClient_->Get(ctx, info.PackageKvarnUri);
  if (!resp) return run_error(resp.error());
  const std::shared_ptr<zarq::ReadCloser> body = (*resp)->Body;
  if ((*resp)->StatusCode != 200) {
    body->Close();
    return run_error(zarq::base::Errorf("unexpected status %s", (*resp)->Status));
  }
  // The package is written beside `dest` and renamed into place only once
  // both checks have passed.
  zarq::base::Error decided;
  zarq::base::Error err = osutil::ReplaceFileWith(*fs_, dest, 0644, [&](osutil::File& file) {
    hashingWriter out(file, kMaxPackageSize);
    // Copy feeds each chunk to hashingWriter::Write, so a single pass both stores and hashes the
    // package, and the size limit stops an endless body.
    auto [copied, copy_err] = zarq::Copy(out, *body);
    body->Close();
    // Must precede the digest: after a broken copy the hash covers just a part of the package.
    if (copy_err) return copy_err;
    // The checksum and the signature are both tested against this one digest, so they speak about
    // the same bytes.
    const zarq::crypto::Sha256Sum digest = out.Final();
    if (!ChecksumMatches(digest, *checksum)) return decided = errors::InvalidChecksumError();
    if (zarq::base::Error bad = signatureVerifier_->VerifyPKCS1v15(
            **key, Hash::kSHA256, zarq::crypto::AsText(digest), *signature)) {
      return decided = errors::UpgradeRunError()->SetSubError(bad);
    }
    return zarq::base::Error();
  });
  // A verdict goes out unchanged, which keeps InvalidChecksumError recognisable to the caller; the
  // other failures gain the UpgradeRunError wrapper.
  if (err && err == decided) return failed(err);
  if (err) return run_error(err);
  return nullptr;
}

// Keeps its result like DownloadKeyManifest, but hands errors back without an UpgradeRunError
// wrapper.
std::expected<VerManifest, zarq::base::Error> packageDownloader::DownloadManifest(
    const zarq::Context& ctx) {
  if (manifest_) return *manifest_;
  const std::string uri = upgradeLocation_ + "/" + std::string(kManifestName);
  auto fail = [](zarq::base::Error err) -> std::unexpected<zarq::base::Error> {
    log::Errorf("Error reading manifest file: %v", err);
    return std::unexpected(std::move(err));
  };
  auto resp = httpClient_->Get(ctx, uri);
  if (!resp) {
    log::Errorf("Error querying uri %s: %v", uri, resp.error());
    return fail(resp.error());
  }
  // The status is not examined: whatever arrives is the manifest text. A
  // manifest is small; a body beyond the limit of the files the program
  // reads is refused rather than held in memory.
  auto [text, read_err] =
      zarq::ReadAtMost(*(*resp)->Body, static_cast<size_t>(osutil::kMaxReadFileSize) + 1);
  (*resp)->Body->Close();
  // A read error takes precedence and is not overwritten by the size message. That message spells
  // the limit out by hand, so it has to follow any change of kMaxReadFileSize.
  if (!read_err && text.size() > static_cast<size_t>(osutil::kMaxReadFileSize)) {
    read_err = zarq::base::NewError("manifest larger than 16 MiB");
  }
  if (read_err) {
    log::Errorf("Error reading response body of uri %s: %v", uri, read_err);
    return fail(read_err);
  }
  const manifestutil::Value params = manifestutil::Value::Record(
      "manifestTemplatePrams", {{"VER", manifestutil::Value::String(versionUtils_->GetVersion())}});
  // The template step has to come before the JSON parse, since it works on the raw text. The kept
  // manifest is thus tied to the running version put in as VER.
  auto filled = manifestutil::FillTemplate(text, params);
  if (!filled) return std::unexpected(filled.error());
  log::Debugf("%v", *filled);
  std::map<std::string, VerManifest> sections;
  if (zarq::base::Error err = errors::UnmarshalJson(&*filled, &sections))
    return std::unexpected(err);
  auto it = sections.find(std::string(kManifestSection));
  if (it == sections.end()) return std::unexpected(errors::ManifestMissingSectionError());
  manifest_ = it->second;
  return *manifest_;
}

// The variables are read once per call and an empty one keeps the built-in location. A replacement
// should have no trailing slash, because "/" and the file name are appended: "base/" would become
// "base//ver-latest.json".
std::shared_ptr<packageDownloader> NewDownloader(std::shared_ptr<osutil::FileSystem> fs,
                                                 std::chrono::milliseconds whole_request) {
  std::string upgrade_location(kUpgradeLocation);
  std::string key_location(kKeyLocation);
  if (std::string link = Env("UPGRADE_LINK"); !link.empty()) {
    log::Infof("Detected UPGRADE_LINK var. Overriding UpgradeBucket to %s", link);
    upgrade_location = link;
  }
  if (std::string link = Env("KEY_LINK"); !link.empty()) {
    log::Infof("Detected KEY_LINK var. Overriding KeyBucket to %s", link);
    key_location = link;
  }
  return std::make_shared<packageDownloader>(NewHttpGetter(whole_request), std::move(fs),
                                             std::make_shared<version::versionUtils>(),
                                             std::move(upgrade_location), std::move(key_location));
}

// Any response to the probe counts as a connection, whatever its status. A timeout ends the check
// with InternetConnectionError, while another probe error, such as a refused connection, still
// lets the manifest be tried. The cancellation test precedes the timeout test so that an interrupt
// is reported as one.
std::expected<std::string, zarq::base::Error> upgradeCheckerImpl::Check(const zarq::Context& ctx) {
  const std::string v = versionUtils_->GetVersion();
  if (auto probe = connectionChecker_->Get(ctx, upgradeLocation_)) {
    (*probe)->Body->Close();
  } else if (ctx.Done()) {
    // Stopped, not timed out: the manifest is not asked for either.
    return std::unexpected(ctx.Err());
  } else if (zarq::http::IsTimeout(probe.error())) {
    return std::unexpected(errors::InternetConnectionError());
  }
  log::Debugf("Starting download workflow");
  auto manifest = downloader_->DownloadManifest(ctx);
  if (!manifest) return std::unexpected(manifest.error());
  return UpgradeNotice(v, *manifest);
}

void upgradeCheckerImpl::CheckUpgrade(const zarq::Context& ctx) {
  auto notice = Check(ctx);
  // A notice that arrived as the run stopped is not printed after its stop line.
  if (notice && ctx.Done()) notice = std::unexpected(ctx.Err());
  if (!notice) {
    log::Errorf("Upgrade check failed: %v. Moving on.", notice.error());
    return;
  }
  // The notice already ends in a line break, so the added one leaves a blank line before the
  // command's own output.
  if (!notice->empty()) term::Stdout()->Write(*notice + "\n");
}

std::shared_ptr<UpgradeChecker> NewUpgradeChecker(std::shared_ptr<osutil::FileSystem> fs) {
  // Probe and manifest use separate getters because the time limit belongs to the client: 5
  // seconds for one and 10 for the other, so about 15 seconds of waiting at worst.
  auto downloader = NewDownloader(std::move(fs), kManifestLimit);
  // Copied before the downloader is moved away below, and taken from it so that the probe follows
  // an UPGRADE_LINK override as well.
  std::string location = downloader->UpgradeLocation();
  return std::make_shared<upgradeCheckerImpl>(std::make_shared<version::versionUtils>(),
                                              std::move(downloader), NewHttpGetter(kProbeLimit),
                                              std::move(location));
}

std::expected<std::string, zarq::base::Error> GetLogDir() {
  std::string home = Env("HOME");
  if (home.empty()) {
    // The account's home folder when the environment does not name one.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // A zero return alone is not enough: for a user without an account entry getpwuid_r also
    // returns 0 and leaves `found` null.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
      home = found->pw_dir;
    }
  }
  if (home.empty()) {
    zarq::base::Error err = zarq::base::NewError("$HOME is not defined");
    log::Errorf("Error resolving user home directory: %v", err);
    return std::unexpected(errors::UpgradeRunError()->SetSubError(err));
  }
  return osutil::JoinPath({home, "baxtrel", "log"});
}

}  // namespace baxtrel::upgrade
