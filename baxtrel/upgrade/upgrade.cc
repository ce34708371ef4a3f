#include "baxtrel/upgrade/upgrade.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "baxtrel/utils/errors/unmarshal.h"
#include "baxtrel/utils/log/logger.h"
#include "baxtrel/utils/manifestutil/template.h"
#include "baxtrel/utils/osutil/path.h"
#include "baxtrel/utils/term/term.h"
#include "zarqsdk/zarq/http/http.h"

namespace baxtrel::upgrade {
namespace {

constexpr std::chrono::milliseconds kHandshakeLimit{5000};
constexpr std::chrono::milliseconds kHeaderLimit{5000};
constexpr std::chrono::milliseconds kProbeLimit{5000};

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

class httpGetterImpl final : public HttpGetter {
 public:
  explicit httpGetterImpl(std::chrono::milliseconds whole_request)
      : whole_request_(whole_request) {}

  std::expected<std::shared_ptr<zarq::http::Response>, zarq::base::Error> Get(
      const std::string& url) override {
    auto parsed = zarq::http::URL::Parse(url);
    if (!parsed) return std::unexpected(parsed.error());
    zarq::http::Request req;
    req.Method = "GET";
    req.URL = *parsed;
    return Client()->Do(req);
  }

 private:
  const std::shared_ptr<zarq::http::Client>& Client() {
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

}  // namespace

std::shared_ptr<HttpGetter> NewHttpGetter(std::chrono::milliseconds whole_request) {
  return std::make_shared<httpGetterImpl>(whole_request);
}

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

packageDownloader::packageDownloader(std::shared_ptr<HttpGetter> http_client,
                                     std::shared_ptr<osutil::FileSystem> fs,
                                     std::shared_ptr<version::CliVer> version_utils,
                                     std::string upgrade_location, std::string key_location)
    : httpClient_(std::move(http_client)),
      fs_(std::move(fs)),
      versionUtils_(std::move(version_utils)),
      upgradeLocation_(std::move(upgrade_location)),
      keyLocation_(std::move(key_location)) {}

std::expected<VerManifest, zarq::base::Error> packageDownloader::DownloadManifest() {
  if (manifest_) return *manifest_;
  const std::string uri = upgradeLocation_ + "/" + std::string(kManifestName);
  auto fail = [](zarq::base::Error err) -> std::unexpected<zarq::base::Error> {
    log::Errorf("Error reading manifest file: %v", err);
    return std::unexpected(std::move(err));
  };
  auto resp = httpClient_->Get(uri);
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
  if (!read_err && text.size() > static_cast<size_t>(osutil::kMaxReadFileSize)) {
    read_err = zarq::base::NewError("manifest larger than 16 MiB");
  }
  if (read_err) {
    log::Errorf("Error reading response body of uri %s: %v", uri, read_err);
    return fail(read_err);
  }
  const manifestutil::Value params = manifestutil::Value::Record(
      "manifestTemplatePrams", {{"VER", manifestutil::Value::String(versionUtils_->GetVersion())}});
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

std::shared_ptr<packageDownloader> NewDownloader(std::shared_ptr<osutil::FileSystem> fs) {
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
  return std::make_shared<packageDownloader>(NewHttpGetter(std::chrono::milliseconds(0)),
                                             std::move(fs),
                                             std::make_shared<version::versionUtils>(),
                                             std::move(upgrade_location), std::move(key_location));
}

std::expected<std::string, zarq::base::Error> upgradeCheckerImpl::Check() {
  const std::string v = versionUtils_->GetVersion();
  if (auto probe = connectionChecker_->Get(upgradeLocation_)) {
    (*probe)->Body->Close();
  } else if (zarq::http::IsTimeout(probe.error())) {
    return std::unexpected(errors::InternetConnectionError());
  }
  log::Debugf("Starting download workflow");
  auto manifest = downloader_->DownloadManifest();
  if (!manifest) return std::unexpected(manifest.error());
  return UpgradeNotice(v, *manifest);
}

void upgradeCheckerImpl::CheckUpgrade() {
  auto notice = Check();
  if (!notice) {
    log::Errorf("Upgrade check failed: %v. Moving on.", notice.error());
    return;
  }
  if (!notice->empty()) term::Stdout()->Write(*notice + "\n");
}

std::shared_ptr<UpgradeChecker> NewUpgradeChecker(std::shared_ptr<osutil::FileSystem> fs) {
  auto downloader = NewDownloader(std::move(fs));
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
