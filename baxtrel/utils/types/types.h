// The records the application's modules exchange: inventory entries, the
// content of an application's analysis.json, the settings record, remote
// hosts, the extract-all summary, the host facts of the metrics and the
// metric input of a run.
//
// Records bind to JSON with kJsonFields (base/json/binding.h). A record that
// embeds another derives from it, and its members sit at the level of the
// embedding record in JSON. Member names follow the files' field names.
//
// Thread-safety: plain value types.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "baxtrel/utils/interrupt/interrupt.h"
#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/base/json/binding.h"

namespace baxtrel::types {

using zarq::base::json::Field;
using zarq::base::json::kOmitEmpty;

// ---------------------------------------------------------------------------
// Inventory

// The Windows part of one inventoried application.
struct WinInventoryInfo {
  std::string SiteName;              // IIS site name
  std::string Bindings;              // the site's bindings
  std::vector<std::string> WebApps;  // web applications found in the site
  std::string ServiceName;           // Windows service name
  std::string AppType;               // "IIS" or "Service"

  // The site name for "IIS", the service name for "Service". Any other type
  // is a programming fault: throws std::logic_error "unsupported appType <t>",
  // which the command's error handler reports as a crash.
  std::string AppName() const;

  static constexpr std::string_view kTypeName = "WinInventoryInfo";
  static constexpr auto kJsonFields =
      std::make_tuple(Field("siteName", &WinInventoryInfo::SiteName, kOmitEmpty),
                      Field("bindings", &WinInventoryInfo::Bindings, kOmitEmpty),
                      Field("discoveredWebApps", &WinInventoryInfo::WebApps, kOmitEmpty),
                      Field("serviceName", &WinInventoryInfo::ServiceName, kOmitEmpty),
                      Field("applicationType", &WinInventoryInfo::AppType));
};

// One entry of inventory.json, keyed by application id.
struct InventoryInfo : WinInventoryInfo {
  const WinInventoryInfo& GetWinInventoryInfo() const { return *this; }
  // The site name for "IIS", the service name for "Service", else "".
  std::string GetName() const;

  static constexpr std::string_view kTypeName = "InventoryInfo";
};

// ---------------------------------------------------------------------------
// analysis.json

struct HostInfo {
  std::string OS;
  std::string OSVersion;
  std::string OSWindowsDir;
  std::string OSArchitecture;

  static constexpr std::string_view kTypeName = "HostInfo";
  static constexpr auto kJsonFields =
      std::make_tuple(Field("os", &HostInfo::OS), Field("osVersion", &HostInfo::OSVersion),
                      Field("osWindowsDirectory", &HostInfo::OSWindowsDir),
                      Field("arch", &HostInfo::OSArchitecture));
};

struct PortInfo {
  int LocalPort = 0;
  std::string Protocol;

  static constexpr std::string_view kTypeName = "PortInfo";
  static constexpr auto kJsonFields = std::make_tuple(Field("localPort", &PortInfo::LocalPort),
                                                      Field("protocol", &PortInfo::Protocol));
};

struct VirtualDir {
  std::string DirName;
  std::string DirPath;

  static constexpr std::string_view kTypeName = "VirtualDir";
  static constexpr auto kJsonFields = std::make_tuple(Field("dirName", &VirtualDir::DirName),
                                                      Field("dirPath", &VirtualDir::DirPath));
};

struct WebApp {
  std::string WebAppName;
  std::string WebAppPool;
  std::string WebAppPhysicalPath;
  std::vector<VirtualDir> WebAppVirtualDirs;

  static constexpr std::string_view kTypeName = "WebApp";
  static constexpr auto kJsonFields = std::make_tuple(
      Field("webAppName", &WebApp::WebAppName), Field("webAppPool", &WebApp::WebAppPool),
      Field("webAppPhysicalPath", &WebApp::WebAppPhysicalPath),
      Field("webAppVirtualDirs", &WebApp::WebAppVirtualDirs));
};

// The parameters the user may edit before extraction.
struct WinContParams {
  std::string Comment;
  std::string BaseImage;
  bool EnableServerConfigUpdates = false;
  std::string ImageRepo;
  std::string ImageTag;  // empty means "latest"
  std::vector<std::string> IncludedWebApps;
  std::vector<int> AdditionalExposedPorts;
  std::vector<std::string> AppIncludedFiles;
  std::vector<std::string> AppExcludedFiles;
  int AppPort = 0;
  // Application ids; unset when the file has no list (missing or null).
  std::optional<std::vector<std::string>> AdditionalApps;
  bool EnableLogging = false;

  static constexpr std::string_view kTypeName = "WinContParams";
  static constexpr auto kJsonFields = std::make_tuple(
      Field("_comment", &WinContParams::Comment),
      Field("containerBaseImage", &WinContParams::BaseImage),
      Field("enableServerConfigurationUpdates", &WinContParams::EnableServerConfigUpdates),
      Field("imageRepositoryName", &WinContParams::ImageRepo),
      Field("imageTag", &WinContParams::ImageTag),
      Field("includedWebApps", &WinContParams::IncludedWebApps),
      Field("additionalExposedPorts", &WinContParams::AdditionalExposedPorts),
      Field("appIncludedFiles", &WinContParams::AppIncludedFiles),
      Field("appExcludedFiles", &WinContParams::AppExcludedFiles),
      Field("applicationPort", &WinContParams::AppPort),
      Field("additionalApps", &WinContParams::AdditionalApps),
      Field("enableLogging", &WinContParams::EnableLogging));
};

struct ContParams : WinContParams {
  const WinContParams& GetWinContInfo() const { return *this; }
  // The repository name, ":" and the tag.
  std::string GetRepoTag() const { return ImageRepo + ":" + ImageTag; }

  static constexpr std::string_view kTypeName = "ContParams";
};

struct IISAnalysisInfo {
  std::string AppName;
  std::string PhysicalPath;
  std::string AppPoolName;
  std::string AppPoolIdentity;
  std::string AppPoolDotnetVersion;
  std::string IISVersion;
  std::vector<WebApp> DiscoveredWebApps;
  bool SiteUsesWindowsAuth = false;
  std::string ServerBackupFile;
  std::string ReportPath;
};

struct ServiceAnalysisInfo {
  std::string ServiceName;
  std::string ServiceBinary;
  std::string ServiceDir;
};

struct WinAnalysisInfo : IISAnalysisInfo, ServiceAnalysisInfo {
  std::string Comment;
  std::optional<types::HostInfo> HostInfo;
  std::string AppId;
  std::string ServerIp;
  std::vector<PortInfo> Ports;
  std::vector<std::string> Features;
  std::string AppType;

  static constexpr std::string_view kTypeName = "WinAnalysisInfo";
  static constexpr auto kJsonFields = std::make_tuple(
      Field("_comment", &WinAnalysisInfo::Comment), Field("hostInfo", &WinAnalysisInfo::HostInfo),
      Field("appId", &WinAnalysisInfo::AppId), Field("appServerIp", &WinAnalysisInfo::ServerIp),
      Field("ports", &WinAnalysisInfo::Ports), Field("features", &WinAnalysisInfo::Features),
      Field("appType", &WinAnalysisInfo::AppType), Field("appName", &IISAnalysisInfo::AppName),
      Field("sitePhysicalPath", &IISAnalysisInfo::PhysicalPath),
      Field("appPoolName", &IISAnalysisInfo::AppPoolName),
      Field("appPoolIdentity", &IISAnalysisInfo::AppPoolIdentity),
      Field("appPoolDotnetVersion", &IISAnalysisInfo::AppPoolDotnetVersion),
      Field("iisVersion", &IISAnalysisInfo::IISVersion),
      Field("discoveredWebApps", &IISAnalysisInfo::DiscoveredWebApps),
      Field("siteUsesWindowsAuth", &IISAnalysisInfo::SiteUsesWindowsAuth),
      Field("serverBackupFile", &IISAnalysisInfo::ServerBackupFile),
      Field("reportPath", &IISAnalysisInfo::ReportPath),
      Field("serviceName", &ServiceAnalysisInfo::ServiceName),
      Field("serviceBinary", &ServiceAnalysisInfo::ServiceBinary),
      Field("serviceDir", &ServiceAnalysisInfo::ServiceDir));
};

struct AnalysisInfo : WinAnalysisInfo {
  const WinAnalysisInfo& GetWinAnalysisInfo() const { return *this; }
  // True when the analysis lists at least one port.
  bool IsContainerizable() const { return !Ports.empty(); }

  static constexpr std::string_view kTypeName = "AnalysisInfo";
};

// The content of an application's analysis.json.
struct AppUnitInfo {
  std::string Q2VTemplateVersion;  // must be "1.0"
  std::string CTime;               // as the script wrote it
  std::optional<ContParams> ContainerParams;
  std::optional<types::AnalysisInfo> AnalysisInfo;

  static constexpr std::string_view kTypeName = "AppUnitInfo";
  static constexpr auto kJsonFields =
      std::make_tuple(Field("q2VTemplateVersion", &AppUnitInfo::Q2VTemplateVersion),
                      Field("createdTime", &AppUnitInfo::CTime),
                      Field("containerParameters", &AppUnitInfo::ContainerParams),
                      Field("analysisInfo", &AppUnitInfo::AnalysisInfo));
};

// The same file typed with the Windows parts directly.
struct WinAppUnitInfo {
  std::string Q2VTemplateVersion;
  std::string CTime;
  std::optional<WinContParams> ContainerParams;
  std::optional<types::WinAnalysisInfo> AnalysisInfo;

  static constexpr std::string_view kTypeName = "WinAppUnitInfo";
  static constexpr auto kJsonFields =
      std::make_tuple(Field("q2VTemplateVersion", &WinAppUnitInfo::Q2VTemplateVersion),
                      Field("createdTime", &WinAppUnitInfo::CTime),
                      Field("containerParameters", &WinAppUnitInfo::ContainerParams),
                      Field("analysisInfo", &WinAppUnitInfo::AnalysisInfo));
};

// The Windows parts of an AppUnitInfo.
WinAppUnitInfo ToWinAppUnitInfo(const AppUnitInfo& unit);

// ---------------------------------------------------------------------------
// Remote hosts and host facts

// One remote server of remote_hosts.conf.
struct RemoteHost {
  std::string Fqdn;
  std::string Ip;
  std::string SecretUrx;  // resource name of the secret with the server's credentials
  std::string Port;
  std::string AuthMethod;
  std::string SslCertPath;
  std::string ServerDir;

  static constexpr std::string_view kTypeName = "RemoteHost";
  static constexpr auto kJsonFields = std::make_tuple(
      Field("fqdn", &RemoteHost::Fqdn), Field("ip", &RemoteHost::Ip),
      Field("secretUrx", &RemoteHost::SecretUrx), Field("port", &RemoteHost::Port, kOmitEmpty),
      Field("authMethod", &RemoteHost::AuthMethod, kOmitEmpty),
      Field("sslCertPath", &RemoteHost::SslCertPath, kOmitEmpty),
      Field("serverDir", &RemoteHost::ServerDir));
};

// A deployment of an application. The process-wide table of them
// (states::Deployments) starts empty; nothing in this program adds to it.
struct DeploymentRecord {
  std::string AppId;

  static constexpr std::string_view kTypeName = "DeploymentRecord";
  static constexpr auto kJsonFields =
      std::make_tuple(Field("applicationId", &DeploymentRecord::AppId));
};

// The host facts the run metrics report (not serialised).
struct MetricHostInfo {
  std::string HostOs;
  std::string HostOsVersion;
};

// ---------------------------------------------------------------------------
// Settings

// The settings record of baxtrel.conf, members in file order.
struct InitConfTempl {
  std::string Q2VTemplateVersion;
  std::string Ws;
  bool UseInstanceProfile = false;
  std::string ProfileRegion;
  std::string ZARQProfile;
  std::string KvarnBucket;
  std::string KvarnPrefix;
  bool UpgradeCheck = false;
  bool MetricsPerm = false;
  bool UploadPerm = false;
  bool Experimental = false;
  bool DCT = false;
  bool AccCerts = false;
  std::string LongIdSalt;
  bool MetricsFile = false;
  bool DisableTermNiceties = false;
  std::map<std::string, std::string> ZarqResourceNameAffix;
  int AdditionalAppsLimit = 0;
  std::string SseKmsUrx;

  friend bool operator==(const InitConfTempl&, const InitConfTempl&) = default;

  static constexpr std::string_view kTypeName = "InitConfTempl";
  static constexpr auto kJsonFields = std::make_tuple(
      Field("q2VTemplateVersion", &InitConfTempl::Q2VTemplateVersion),
      Field("workspace", &InitConfTempl::Ws),
      Field("useInstanceProfile", &InitConfTempl::UseInstanceProfile),
      Field("profileRegion", &InitConfTempl::ProfileRegion),
      Field("zarqProfile", &InitConfTempl::ZARQProfile),
      Field("kvarnBucket", &InitConfTempl::KvarnBucket),
      Field("kvarnPrefix", &InitConfTempl::KvarnPrefix, kOmitEmpty),
      Field("checkUpgrade", &InitConfTempl::UpgradeCheck),
      Field("metricsReportPermission", &InitConfTempl::MetricsPerm),
      Field("supportBundleUploadPermission", &InitConfTempl::UploadPerm),
      Field("enableExperimental", &InitConfTempl::Experimental),
      Field("dockerContentTrust", &InitConfTempl::DCT),
      Field("acceptCerts", &InitConfTempl::AccCerts),
      Field("longIdSalt", &InitConfTempl::LongIdSalt),
      Field("metricsFile", &InitConfTempl::MetricsFile),
      Field("disableTermNiceties", &InitConfTempl::DisableTermNiceties),
      Field("zarqResourceNameAffix", &InitConfTempl::ZarqResourceNameAffix, kOmitEmpty),
      Field("additionalAppsLimit", &InitConfTempl::AdditionalAppsLimit, kOmitEmpty),
      Field("sseKmsUrx", &InitConfTempl::SseKmsUrx, kOmitEmpty));
};

// ---------------------------------------------------------------------------
// extract-all-summary.json

struct ExtractResult {
  std::string ApplicationId;
  std::string AnalyzeStatus;
  std::string ErrorType;
  std::string Error;
  std::string ExtractStatus;     // "success", "failure", "skipped" or ""
  std::string ExtractedArchive;  // "kvarn://<bucket>/<key>" once uploaded

  static constexpr std::string_view kTypeName = "ExtractResult";
  static constexpr auto kJsonFields = std::make_tuple(
      Field("application_id", &ExtractResult::ApplicationId),
      Field("analyze_status", &ExtractResult::AnalyzeStatus),
      Field("error_type", &ExtractResult::ErrorType), Field("error", &ExtractResult::Error),
      Field("extract_status", &ExtractResult::ExtractStatus),
      Field("extracted_archive", &ExtractResult::ExtractedArchive));
};

struct ExtractAllResult {
  std::string Q2VTemplateVersion;
  std::string Status;
  std::string Error;
  std::string ErrorType;
  // Unset (null in the file) when the analyze-all summary could not be used.
  std::optional<std::vector<std::shared_ptr<ExtractResult>>> Applications;
  std::string Os;
  std::string RunRequestId;

  static constexpr std::string_view kTypeName = "ExtractAllResult";
  static constexpr auto kJsonFields = std::make_tuple(
      Field("q2VTemplateVersion", &ExtractAllResult::Q2VTemplateVersion),
      Field("status", &ExtractAllResult::Status), Field("error", &ExtractAllResult::Error),
      Field("error_type", &ExtractAllResult::ErrorType),
      Field("applications", &ExtractAllResult::Applications), Field("os", &ExtractAllResult::Os),
      Field("run_request-id", &ExtractAllResult::RunRequestId));
};

// ---------------------------------------------------------------------------
// Metrics

// What a command hands to the metrics about one run. The command owns it
// and fills it as it goes; the error handler passes it on.
struct MetricInput {
  std::string AppId;  // empty for init, inventory and the batch runs
  // "init", "inventory", "analyze", "extract", "analyze_all", "extract_all".
  std::string Cmd;
  // What the run ended with, as its run decided it (null error on success).
  interrupt::Outcome Err;
  std::string Message;
  std::string Option;
  std::optional<std::chrono::system_clock::time_point> StartTime;
  std::string TargetHost;
  std::string MainApp;
  std::string RequestId;  // the run request id of a batch run
  bool UseOutputFile = false;
};

}  // namespace baxtrel::types
