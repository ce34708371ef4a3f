// The upgrade check: at the start of a command, the release manifest is
// fetched from the program's release location and a notice is printed when
// the published version differs from the running one, with any warning the
// manifest attaches to the running version. The check never fails a
// command: every failure is only logged.
//
//   probe GET <upgrade location>              (5 s for the whole exchange)
//   GET <upgrade location>/ver-latest.json    filled as a template with VER,
//                                             then JSON: section "1.2"
//
// A package of the manifest is downloaded with its checksum and signature
// files; the public key is named by the key manifest:
//
//   GET <key location>/keys.json              section "1.0": PublicKey
//   GET <PublicKey>                           PEM, an RSA public key
//   GET <Sha256ChecksumKvarnUri>              lower-case hex SHA-256
//   GET <SignatureKvarnUri>                   RSA PKCS #1 v1.5 over SHA-256
//   GET <PackageKvarnUri>                     the package
//
// No command downloads a package yet.
//
// UPGRADE_LINK and KEY_LINK replace the two locations when set (read when a
// downloader is made, at start-up). The HTTP clients connect directly (no
// proxy), trust the platform's certificate store (on POSIX the system bundle,
// or the file named by SSL_CERT_FILE, as OpenSSL's own default does), and
// give the TLS handshake and the response headers 5 seconds each. They are
// made on first use, so that a command that never checks loads no transport.
//
// Every request goes out under the caller's context (the command gives the
// run's): an interrupt ends the probe or the manifest's download at once,
// body included, and what follows them does not start. There is no form
// without a context.
//
// Thread-safety: a checker and its downloader belong to the main thread.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "baxtrel/utils/osutil/fs.h"
#include "baxtrel/utils/version/version.h"
#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/base/json/binding.h"
#include "zarqsdk/zarq/context.h"

namespace zarq::http {
class Client;
struct ClientOptions;
struct Response;
}  // namespace zarq::http

struct evp_pkey_st;

namespace baxtrel::upgrade {

// The release locations the program is built with.
inline constexpr std::string_view kUpgradeLocation = "https://releases.baxtrel.example.com/baxtrel";
inline constexpr std::string_view kKeyLocation =
    "https://releases.baxtrel.example.com/baxtrel/keys";
inline constexpr std::string_view kManifestName = "ver-latest.json";
inline constexpr std::string_view kKeyManifestName = "keys.json";
// The key manifest section this version of the program reads.
inline constexpr std::string_view kKeyManifestSection = "1.0";
// Limits of what a package download reads.
inline constexpr size_t kMaxPackageSize = size_t{1} << 30;  // 1 GiB
inline constexpr size_t kMaxKeyFileSize = 64 << 10;
inline constexpr size_t kMaxChecksumFileSize = 4 << 10;
inline constexpr size_t kMaxSignatureFileSize = 64 << 10;
// The manifest section this version of the program reads.
inline constexpr std::string_view kManifestSection = "1.2";

struct VerInfo {
  std::string PackageKvarnUri;
  std::string Sha256ChecksumKvarnUri;
  std::string SignatureKvarnUri;
  static constexpr std::string_view kTypeName = "upgrade.VerInfo";
  static constexpr auto kJsonFields = std::make_tuple(
      zarq::base::json::Field("PackageKvarnUri", &VerInfo::PackageKvarnUri),
      zarq::base::json::Field("Sha256ChecksumKvarnUri", &VerInfo::Sha256ChecksumKvarnUri),
      zarq::base::json::Field("SignatureKvarnUri", &VerInfo::SignatureKvarnUri));
};

struct DeploymentInfo {
  VerInfo Windows32, Windows64, Linux32, Linux64;
  static constexpr std::string_view kTypeName = "upgrade.DeploymentInfo";
  static constexpr auto kJsonFields =
      std::make_tuple(zarq::base::json::Field("Windows32", &DeploymentInfo::Windows32),
                      zarq::base::json::Field("Windows64", &DeploymentInfo::Windows64),
                      zarq::base::json::Field("Linux32", &DeploymentInfo::Linux32),
                      zarq::base::json::Field("Linux64", &DeploymentInfo::Linux64));
};

// One section of ver-latest.json. Member names match without regard to case.
struct VerManifest {
  VerInfo Windows32, Windows64, Linux32, Linux64;
  std::string PackageVer;
  std::string SchemaVer;
  // Versions that carry OverrideMsg; "*" is every version but PackageVer.
  std::vector<std::string> UnhealthyVers;
  std::string OverrideMsg;
  DeploymentInfo DynamicResources;
  static constexpr std::string_view kTypeName = "upgrade.VerManifest";
  static constexpr auto kJsonFields =
      std::make_tuple(zarq::base::json::Field("Windows32", &VerManifest::Windows32),
                      zarq::base::json::Field("Windows64", &VerManifest::Windows64),
                      zarq::base::json::Field("Linux32", &VerManifest::Linux32),
                      zarq::base::json::Field("Linux64", &VerManifest::Linux64),
                      zarq::base::json::Field("PackageVer", &VerManifest::PackageVer),
                      zarq::base::json::Field("SchemaVer", &VerManifest::SchemaVer),
                      zarq::base::json::Field("UnhealthyVers", &VerManifest::UnhealthyVers),
                      zarq::base::json::Field("OverrideMsg", &VerManifest::OverrideMsg),
                      zarq::base::json::Field("DynamicResources", &VerManifest::DynamicResources));
};

// Section "1.0" of keys.json: where the public key of package signatures is.
struct KeyManifest {
  std::string PublicKey;
  static constexpr std::string_view kTypeName = "upgrade.KeyManifest";
  static constexpr auto kJsonFields =
      std::make_tuple(zarq::base::json::Field("PublicKey", &KeyManifest::PublicKey));
};

// One GET of a location, abandoned (its body too) once `ctx` is done. The
// caller closes the response body.
class HttpGetter {
 public:
  virtual ~HttpGetter() = default;
  virtual std::expected<std::shared_ptr<zarq::http::Response>, zarq::base::Error> Get(
      const zarq::Context& ctx, const std::string& url) = 0;
};

// HttpGetter over the SDK transport with the limits above; `whole_request`
// bounds the exchange including the body (zero: no overall limit).
std::shared_ptr<HttpGetter> NewHttpGetter(std::chrono::milliseconds whole_request);

// The notice of the check for the running version `version` and a manifest
// section (empty when there is nothing to say).
std::string UpgradeNotice(const std::string& version, const VerManifest& manifest);

// One block of a PEM text: its type ("PUBLIC KEY"), the headers before
// its data, and the decoded data.
struct PemBlock {
  std::string Type;
  std::map<std::string, std::string> Headers;
  std::string Bytes;
};

// A public key, held by OpenSSL.
class PublicKey {
 public:
  explicit PublicKey(evp_pkey_st* key) : key_(key) {}
  ~PublicKey();
  PublicKey(const PublicKey&) = delete;
  PublicKey& operator=(const PublicKey&) = delete;
  evp_pkey_st* get() const { return key_; }
  bool IsRSA() const;

 private:
  evp_pkey_st* key_;
};

// The digests a signature is made over.
enum class Hash { kSHA256 };

// The checks of package signatures.
class signatureVerifier {
 public:
  virtual ~signatureVerifier() = default;
  // The first PEM block of `data` and the text after it; no block, and all
  // of `data`, when there is none.
  virtual std::pair<std::optional<PemBlock>, std::string> Decode(std::string_view data) = 0;
  // A public key from its DER form (SubjectPublicKeyInfo).
  virtual std::expected<std::shared_ptr<PublicKey>, zarq::base::Error> ParsePKIXPublicKey(
      std::string_view der) = 0;
  // Nothing when `sig` is an RSA PKCS #1 v1.5 signature under `pub` of the
  // digest `hashed`, made with `hash`; the failure otherwise (also for a key
  // that is not an RSA key).
  virtual zarq::base::Error VerifyPKCS1v15(const PublicKey& pub, Hash hash, std::string_view hashed,
                                           std::string_view sig) = 0;
};

// signatureVerifier over OpenSSL.
class signatureHelper final : public signatureVerifier {
 public:
  std::pair<std::optional<PemBlock>, std::string> Decode(std::string_view data) override;
  std::expected<std::shared_ptr<PublicKey>, zarq::base::Error> ParsePKIXPublicKey(
      std::string_view der) override;
  zarq::base::Error VerifyPKCS1v15(const PublicKey& pub, Hash hash, std::string_view hashed,
                                   std::string_view sig) override;
};

class PackageDownloaderIface {
 public:
  virtual ~PackageDownloaderIface() = default;
  // Nothing when the SHA-256 of the file at `path` is `checksum` (lower-case
  // hex; blanks and line breaks around it do not count); otherwise
  // InvalidChecksumError, or the failure to read the file.
  virtual zarq::base::Error CompareChecksum(const std::string& path,
                                            const std::string& checksum) = 0;
  virtual std::expected<VerManifest, zarq::base::Error> DownloadManifest(
      const zarq::Context& ctx) = 0;
  // Downloads the package that `info` names to `dest`, which it replaces
  // only when the package matches its checksum and its signature verifies
  // under the key of the key manifest: until then the bytes sit in a
  // temporary file beside `dest` (mode 0644, never executable) that every
  // failure removes. Failures: InvalidChecksumError for a checksum that
  // differs, ManifestMissingSectionError for a key manifest without its
  // section, UpgradeRunError with the cause for anything else.
  virtual zarq::base::Error DownloadPackage(const zarq::Context& ctx, const VerInfo& info,
                                            const std::string& dest) = 0;
};

// Fetches and keeps the version manifest and the key manifest (at most one
// fetch of each per process), and downloads packages.
class packageDownloader final : public PackageDownloaderIface {
 public:
  packageDownloader(std::shared_ptr<HttpGetter> http_client, std::shared_ptr<osutil::FileSystem> fs,
                    std::shared_ptr<version::CliVer> version_utils, std::string upgrade_location,
                    std::string key_location,
                    std::shared_ptr<signatureVerifier> signature_verifier = nullptr);

  zarq::base::Error CompareChecksum(const std::string& path, const std::string& checksum) override;
  std::expected<VerManifest, zarq::base::Error> DownloadManifest(const zarq::Context& ctx) override;
  zarq::base::Error DownloadPackage(const zarq::Context& ctx, const VerInfo& info,
                                    const std::string& dest) override;
  const std::string& UpgradeLocation() const { return upgradeLocation_; }
  const std::string& KeyLocation() const { return keyLocation_; }

 private:
  std::expected<KeyManifest, zarq::base::Error> DownloadKeyManifest(const zarq::Context& ctx);
  std::expected<std::shared_ptr<PublicKey>, zarq::base::Error> DownloadPublicKey(
      const zarq::Context& ctx);

  std::optional<VerManifest> manifest_;
  std::optional<KeyManifest> keyManifest_;
  std::shared_ptr<HttpGetter> httpClient_;
  std::shared_ptr<osutil::FileSystem> fs_;
  std::shared_ptr<version::CliVer> versionUtils_;
  std::shared_ptr<signatureVerifier> signatureVerifier_;
  std::string upgradeLocation_;
  std::string keyLocation_;
};

// A downloader with UPGRADE_LINK and KEY_LINK applied and the download
// client; `whole_request` bounds each download including its body (zero, for
// a package: no overall limit). The upgrade check bounds its manifest.
std::shared_ptr<packageDownloader> NewDownloader(
    std::shared_ptr<osutil::FileSystem> fs,
    std::chrono::milliseconds whole_request = std::chrono::milliseconds(0));

class UpgradeChecker {
 public:
  virtual ~UpgradeChecker() = default;
  // Once `ctx` is done the check ends with its error (logged as a failure)
  // and prints nothing.
  virtual void CheckUpgrade(const zarq::Context& ctx) = 0;
};

class upgradeCheckerImpl final : public UpgradeChecker {
 public:
  upgradeCheckerImpl(std::shared_ptr<version::CliVer> version_utils,
                     std::shared_ptr<PackageDownloaderIface> downloader,
                     std::shared_ptr<HttpGetter> connection_checker, std::string upgrade_location)
      : versionUtils_(std::move(version_utils)),
        downloader_(std::move(downloader)),
        connectionChecker_(std::move(connection_checker)),
        upgradeLocation_(std::move(upgrade_location)) {}

  void CheckUpgrade(const zarq::Context& ctx) override;

 private:
  // The check itself; the notice to print, or the failure to log.
  std::expected<std::string, zarq::base::Error> Check(const zarq::Context& ctx);

  std::shared_ptr<version::CliVer> versionUtils_;
  std::shared_ptr<PackageDownloaderIface> downloader_;
  std::shared_ptr<HttpGetter> connectionChecker_;
  std::string upgradeLocation_;
};

// A checker with its own downloader and probe client.
std::shared_ptr<UpgradeChecker> NewUpgradeChecker(std::shared_ptr<osutil::FileSystem> fs);

// The folder of the upgrade logs: <home>/baxtrel/log. UpgradeRunError when
// the home folder cannot be determined.
std::expected<std::string, zarq::base::Error> GetLogDir();

}  // namespace baxtrel::upgrade
