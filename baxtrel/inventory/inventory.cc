/*
 * Finds IIS sites and Windows services by running command-line tools, and keys each one by an id
 * built from its name, the machine id and an optional salt. StartInventory runs the discovery
 * through the helper, merges the result over the inventory file and returns the newly found part
 * as JSON. A successful discovery also replaces the process-wide states::LoadedInventory.
 * VerifyAppId looks ids up there and loads it from the file when it is unset or empty.
 */
#include "baxtrel/inventory/inventory.h"

#include <algorithm>

#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/errors/unmarshal.h"
#include "baxtrel/utils/log/logger.h"
#include "baxtrel/utils/osutil/path.h"
#include "baxtrel/utils/states/states.h"
#include "zarqsdk/base/encoding/hex.h"
#include "zarqsdk/base/json/binding.h"
#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/base/strings/strings.h"
#include "zarqsdk/zarq/crypto/digest.h"

namespace baxtrel::inventory {
namespace {

namespace strings = zarq::base::strings;

constexpr mode_t kInventoryFileMode = 0644;
// The settings folder is entered by the tool: it needs execute bits.
constexpr mode_t kConfigDirMode = 0755;

std::string Sha256Hex(std::string_view text) {
  return zarq::base::encoding::HexEncode(zarq::crypto::Sha256(text));
}

// With no current settings record the salt is empty, and HashWithSalt then takes its shorter,
// unsalted form.
std::string SettingsSalt() {
  auto conf = states::CurrentInitConf();
  return conf ? conf->LongIdSalt : std::string();
}

std::string Lower(std::string_view text) {
  // ASCII letters, plus the two non-ASCII letters whose lower case is an
  // ASCII letter (every other non-ASCII character becomes "-" anyway).
  std::string out;
  // An index loop is used because the two special letters take three and two bytes in UTF-8: each
  // branch skips the extra bytes and ++i takes the last step. Near the end of the text substr
  // returns fewer bytes, so the comparison simply fails.
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
      out += 'k';
      i += 2;
    } else if (text.substr(i, 2) == "\xC4\xB0") {  // LATIN CAPITAL I WITH DOT ABOVE
      out += 'i';
      i += 1;
    } else {
      // Bytes of other non-ASCII characters pass through unchanged; getAppId later replaces them.
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string EncodeInventory(const AppInventoryInfo& table) {
  return zarq::base::json::Marshal(table, {.indent = "\t\t"});
}

// Keeps the first 12 hex digits of the SHA-256 when a salt is set and the first 8 otherwise. The
// result ends up in the app ids, which are the keys of the inventory file, so a change to the
// hashed text or to these lengths makes entries already on disk stop matching newly found ones.
std::string HashWithSalt(const std::string& name, const std::string& machine_id,
                         const std::string& salt) {
  const bool salted = !salt.empty();
  const size_t length = salted ? 12 : 8;
  const std::string text = salted ? zarq::base::Sprintf("%v", name, machine_id, salt)
                                  : zarq::base::Sprintf("%v", name, machine_id);
  const std::string hex = Sha256Hex(text);
  log::Debugf("Hash generated: %v", hex.substr(0, length * 2));
  const std::string shortened = hex.substr(0, length);
  log::Debugf("Hash shortened to: %v", shortened);
  return shortened;
}

// Expects the name first and the machine id second. A missing value counts as empty and further
// ones are ignored.
std::string invUtilImpl::GetHash(const std::vector<std::string>& values) {
  const std::string name = values.empty() ? "" : values[0];
  const std::string machine = values.size() > 1 ? values[1] : "";
  return HashWithSalt(name, machine, SettingsSalt());
}

// Turns a name into lower-case letters, digits and dashes and appends the hash. For example
// "iis-My  App!" is lowered, its two blanks become one dash and the "!" another, giving
// "iis-my-app-"; trimming leaves "iis-my-app", and "-" plus the hash follows. "My App" and
// "My-App" clean to the same text, so it is the hash of the untouched name that tells them apart.
std::string invUtilImpl::getAppId(const std::string& name, const std::string& hash) {
  const std::string lower = Lower(name);
  std::string cleaned;
  bool in_run = false;
  for (char c : lower) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (keep) {
      // A dash in the name is kept and ends the run, so "a -b" becomes "a--b".
      cleaned += c;
      in_run = false;
    } else if (!in_run) {
      cleaned += '-';
      in_run = true;
    }
  }
  return std::string(strings::Trim(cleaned, "-")) + "-" + hash;
}

DiscoveryPaths DefaultDiscoveryPaths() {
  const auto& p = states::Paths();
  // The appcmd path carries no extension; DiscoverSites adds ".exe" when it checks that the file
  // is there.
  return {osutil::JoinPath({p.SystemRoot, "System32", "inetsrv", "appcmd"}), p.PowershellPath,
          p.ListServicesScript};
}

invHelperImpl::invHelperImpl(std::shared_ptr<invUtil> util,
                             std::shared_ptr<executil::ExecUtil> exec,
                             std::shared_ptr<osutil::FileSystem> fs, DiscoveryPaths paths)
    : util_(std::move(util)),
      exec_(std::move(exec)),
      fs_(std::move(fs)),
      paths_(std::move(paths)) {}

std::expected<std::vector<std::string>, zarq::base::Error> invHelperImpl::listSites() {
  auto out = exec_->ExecCmd({paths_.AppCmd, "list", "site"});
  if (!out) return std::unexpected(out.error());
  // Splitting at "\n" would leave a carriage return at the end of a line. It then sits in the last
  // attribute, which getSiteInventory does not use.
  return strings::Split(*out, "\n");
}

// Returns the first path segment after the site name. For "Shop/api/v2" the slashes are at 4 and
// 8, so the three characters from 5 on, "api", are taken; without a second slash the rest of the
// line is.
std::expected<std::vector<std::string>, zarq::base::Error> invHelperImpl::listWebApps(
    const std::string& site) {
  auto out = exec_->ExecCmd({paths_.AppCmd, "list", "app", "/site.name:" + site, "/text:app.name"});
  if (!out) return std::unexpected(out.error());
  std::vector<std::string> apps;
  for (const std::string& raw : strings::Split(*out, "\r\n")) {
    const std::string line = std::string(strings::Trim(raw));
    // This is the site's root application; without the skip it would be listed under an empty
    // name.
    if (line == site + "/") continue;
    const size_t first = line.find('/');
    if (first == std::string::npos) continue;  // not an application line
    const size_t second = line.find('/', first + 1);
    apps.push_back(line.substr(
        first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
  }
  return apps;
}

std::expected<std::vector<std::string>, zarq::base::Error> invHelperImpl::listServices(
    bool list_all) {
  // The script path is handed over as data inside a single-quoted literal,
  // so folder names with blanks, "$" or ";" are never read as code.
  std::string quoted;
  for (char c : paths_.ListServices) {
    quoted += c;
    // PowerShell reads two single quotes inside a single-quoted literal as one, so a quote in the
    // path does not end the literal.
    if (c == '\'') quoted += '\'';
  }
  // The call operator "&" is needed: without it PowerShell would treat the quoted path as a plain
  // string and not run the script.
  const std::string call = "& '" + quoted + "' -listAll " + (list_all ? "$true" : "$false");
  auto out = exec_->ExecCmd({paths_.PowerShell, "-ExecutionPolicy", "Bypass", "-Command", call});
  if (!out) return std::unexpected(out.error());
  if (out->empty()) return std::vector<std::string>{};
  return strings::Split(*out, "\r\n");
}

// Tries two registry values in turn and takes the first that is not blank. A failed command is
// only logged, so the caller gets an empty string at worst and discovery goes on. The "|" is an
// ordinary argument here: PowerShell joins its arguments into one command and runs the pipeline
// itself.
std::string invHelperImpl::getMachineId() {
  auto guid = exec_->ExecCmd({paths_.PowerShell, "Get-ItemProperty",
                              "HKLM:SOFTWARE\\Microsoft\\Cryptography", "|", "Select",
                              "-ExpandProperty", "MachineGuid"});
  if (guid) {
    const std::string id = std::string(strings::Trim(*guid));
    if (!id.empty()) {
      log::Debugf("successfully got the machineId from HKLM:SOFTWARE\\Microsoft\\Cryptography: %v",
                  id);
      return id;
    }
  } else {
    log::Debugf("Error getting the machine id from HKLM:SOFTWARE\\Microsoft\\Cryptography: %v",
                guid.error());
  }
  auto sqm =
      exec_->ExecCmd({paths_.PowerShell, "Get-ItemProperty", "HKLM:SOFTWARE\\Microsoft\\SQMClient",
                      "|", "Select", "-ExpandProperty", "MachineId"});
  if (sqm) {
    const std::string id = std::string(strings::Trim(*sqm));
    if (!id.empty()) {
      log::Debugf("successfully got the machineId from HKLM:SOFTWARE\\Microsoft\\SQMClient: %v",
                  id);
      // Removes enclosing braces, so "{ABC}" becomes "ABC".
      return std::string(strings::Trim(id, "{}"));
    }
  } else {
    log::Debugf("Error getting the machine id from HKLM:SOFTWARE\\Microsoft\\SQMClient: %v",
                sqm.error());
  }
  log::Debugf("unable to get the machineId. Proceeding with empty string.");
  return "";
}

std::expected<AppInventoryInfo, zarq::base::Error> invHelperImpl::getSiteInventory(
    const std::vector<std::string>& lines) {
  AppInventoryInfo table;
  for (const std::string& line : lines) {
    const auto quoted = strings::Split(line, "\"");
    // A line without a quoted name and an attribute list names no site.
    if (quoted.size() < 3) continue;
    const std::string& site = quoted[1];
    const auto attrs = strings::Split(strings::Trim(quoted[2], " ()"), ",");
    std::string bindings;
    if (attrs.size() > 2) {
      for (size_t i = 1; i + 1 < attrs.size(); ++i) bindings += (i > 1 ? "," : "") + attrs[i];
      if (bindings.rfind("bindings:", 0) == 0) bindings.erase(0, 9);
    }
    log::Debugf("Collecting web applications for %s", site);
    auto apps = listWebApps(site);
    if (!apps) return std::unexpected(errors::AppCmdExecutionFailed()->SetSubError(apps.error()));
    const std::string hash = util_->GetHash({site, getMachineId()});
    log::Debugf("Site Name %v", site);
    types::InventoryInfo entry;
    entry.SiteName = site;
    entry.Bindings = bindings;
    entry.WebApps = *apps;
    entry.AppType = "IIS";
    table[util_->getAppId("iis-" + site, hash)] = std::move(entry);
  }
  return table;
}

std::expected<AppInventoryInfo, zarq::base::Error> invHelperImpl::getServiceInventory(
    const std::vector<std::string>& lines) {
  AppInventoryInfo table;
  for (const std::string& raw : lines) {
    const std::string name(strings::Trim(raw, " "));
    if (name.empty()) continue;
    log::Debugf("Found service %s", name);
    const std::string hash = util_->GetHash({name, getMachineId()});
    types::InventoryInfo entry;
    entry.ServiceName = name;
    entry.AppType = "Service";
    // The hash covers the bare name, so a site and a service of the same name share it; the
    // "service-" and "iis-" prefixes keep their ids apart.
    table[util_->getAppId("service-" + name, hash)] = std::move(entry);
  }
  return table;
}

std::expected<AppInventoryInfo, zarq::base::Error> invHelperImpl::DiscoverSites() {
  auto exists = fs_->Exists(paths_.AppCmd + ".exe");
  // Only a definite "no" stops here. If the check itself fails, listSites still runs and its own
  // failure is reported.
  if (exists && !*exists) return std::unexpected(errors::AppCmdUtilDoesNotExist());
  auto lines = listSites();
  if (!lines) return std::unexpected(errors::AppCmdExecutionFailed()->SetSubError(lines.error()));
  return getSiteInventory(*lines);
}

std::expected<AppInventoryInfo, zarq::base::Error> invHelperImpl::DiscoverServices(bool no_filter) {
  auto lines = listServices(no_filter);
  if (!lines) return std::unexpected(errors::ListServicesError()->SetSubError(lines.error()));
  return getServiceInventory(*lines);
}

// "iis" and "service", in any letter case, select one kind; any other value, including an empty
// one, runs both. The first failure is returned at once.
std::expected<AppInventoryInfo, zarq::base::Error> invHelperImpl::getCurrentInventory(
    const std::string& type, bool no_filter) {
  const std::string lower = Lower(type);
  AppInventoryInfo table;
  if (lower != "service") {
    auto sites = DiscoverSites();
    if (!sites) return std::unexpected(sites.error());
    table.merge(*sites);
  }
  if (lower != "iis") {
    auto services = DiscoverServices(no_filter);
    if (!services) return std::unexpected(services.error());
    for (auto& [id, entry] : *services) table[id] = std::move(entry);
  }
  // Stored only after the selected discoveries have succeeded, so a failed run leaves the earlier
  // loaded inventory in place.
  states::LoadedInventory() = table;
  return table;
}

std::expected<AppInventoryInfo, zarq::base::Error> ReadInventoryFileImpl::ReadInventoryFile(
    const std::string& path) {
  auto exists = fs_->Exists(path);
  // If the existence check fails, control falls through to the read, whose failure is reported as
  // ReadFileError and not as InventoryNotRun.
  if (exists && !*exists) {
    log::Errorf("Cannot find %v, please run inventory first", path);
    return std::unexpected(errors::InventoryNotRun());
  }
  auto data = osutil::ReadBoundedFile(*fs_, path);
  if (!data) return std::unexpected(errors::ReadFileError(data.error()));
  AppInventoryInfo table;
  if (zarq::base::Error e = errors::UnmarshalJson(&*data, &table)) return std::unexpected(e);
  return table;
}

InventoryImpl::InventoryImpl(std::shared_ptr<osutil::FileSystem> fs,
                             std::shared_ptr<invHelper> helper,
                             std::shared_ptr<ReadInventoryFileHelper> reader)
    : InvHelper(std::move(helper)), fs_(std::move(fs)), reader_(std::move(reader)) {}

std::shared_ptr<InventoryImpl> InventoryImpl::New() {
  auto fs = osutil::NewOsFs();
  auto helper = std::make_shared<invHelperImpl>(std::make_shared<invUtilImpl>(),
                                                std::make_shared<executil::execUtilImpl>(), fs,
                                                DefaultDiscoveryPaths());
  return std::make_shared<InventoryImpl>(fs, helper, std::make_shared<ReadInventoryFileImpl>(fs));
}

// Discovery comes first, so its failure leaves the file untouched and is returned as it is;
// failures of the later file steps are wrapped in InventoryRunError. An existing file that cannot
// be read or parsed stops the run before anything is overwritten.
std::expected<std::string, zarq::base::Error> InventoryImpl::StartInventory(const std::string& type,
                                                                            bool no_filter) {
  auto found = InvHelper->getCurrentInventory(type, no_filter);
  if (!found) return std::unexpected(found.error());
  const std::string path = states::CurrentInventoryPaths().InventoryFile;
  auto exists = fs_->Exists(path);
  if (!exists) {
    log::Infof("Error while checking if Inventory File exists: %v", exists.error());
    return std::unexpected(errors::InventoryRunError()->SetSubError(exists.error()));
  }
  AppInventoryInfo merged;
  if (*exists) {
    auto read = reader_->ReadInventoryFile(path);
    if (!read) return std::unexpected(errors::InventoryRunError()->SetSubError(read.error()));
    merged = std::move(*read);
  } else {
    const std::string dir = states::Paths().ConfigDir;
    // Without an inventory file the folder may be missing too, and the write below needs it.
    if (zarq::base::Error e = fs_->MkdirAll(dir, kConfigDirMode)) {
      return std::unexpected(errors::InventoryRunError()->SetSubError(e));
    }
  }
  // New entries win over stored ones with the same id, and stored ids not found this time stay.
  // With a and b in the file and b and c found, the file ends up with a, the new b, and c, while
  // the caller gets only b and c.
  for (const auto& [id, entry] : *found) merged[id] = entry;
  if (zarq::base::Error e =
          osutil::ReplaceFile(*fs_, path, EncodeInventory(merged), kInventoryFileMode)) {
    return std::unexpected(errors::InventoryRunError()->SetSubError(e));
  }
  return EncodeInventory(*found);
}

zarq::base::Error InventoryImpl::VerifyAppId(const std::string& app_id) {
  auto& loaded = states::LoadedInventory();
  if (!loaded || loaded->empty()) {
    auto read = reader_->ReadInventoryFile(states::CurrentInventoryPaths().InventoryFile);
    if (!read) {
      log::Errorf("Error reading inventory file: %v", read.error());
      return errors::AnalysisRunError()->SetSubError(read.error());
    }
    // The reference points at the shared state, so this also serves later calls, which then skip
    // the file as long as the inventory is not empty.
    loaded = std::move(*read);
  }
  if (loaded->count(app_id)) return nullptr;
  return errors::AppIdDoesNotExist();
}

}  // namespace baxtrel::inventory
