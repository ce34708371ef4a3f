// The extraction of one analyzed application: its analysis.json is read
// and checked (ports, additional applications), <workspace>/<id>/Artifacts
// is made anew, the container's entry point entrypoint.ps1 is written into
// it, and extract.ps1 gathers the application's files there (and, when the
// upload switch is on, uploads the application archive itself).
//
// Thread-safety: main thread only; the extraction reads and writes the
// process-wide records of the command layer (settings, current application).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "baxtrel/utils/interrupt/interrupt.h"
#include "baxtrel/utils/osutil/fs.h"
#include "zarqsdk/base/errors/error.h"

namespace zarq::session {
class Session;
}
namespace baxtrel::analyze {
class scriptRunner;
}
namespace baxtrel::inventory {
class Inventory;
}
namespace baxtrel::workspace {
class AppDirectoryCreator;
}

namespace baxtrel::extract {

// The values put into an entry-point script.
struct entryFileParams {
  std::string AppName;
  std::string Port;  // a decimal number, or empty
};

// The entry-point scripts of an IIS site and of a Windows service. Both
// take their values as PowerShell single-quoted literals (a single quote
// inside is doubled), so no name can change what the script does. Lines end
// with a line feed; there is none after the last line.
std::string IISEntryPoint(const entryFileParams& params);
std::string ServiceEntryPoint(const entryFileParams& params);

// A PowerShell single-quoted literal of `text`.
std::string PowerShellLiteral(const std::string& text);

// The process-wide upload switch: on when extract runs with --output kvarn.
// It decides whether extract.ps1 receives the upload arguments.
bool& UploadSwitch();

// The command line of extract.ps1 for the loaded settings.
std::vector<std::string> ExtractCommandLine(const std::string& analysis_path, bool upload,
                                            const std::string& app_id, const std::string& app_type);

// What the commands ask of an extraction.
class extractHelper {
 public:
  virtual ~extractHelper() = default;
  // Reads and checks <workspace>/<id>/analysis.json and extracts the
  // application it describes.
  virtual zarq::base::Error StartExtraction(const std::string& app_id) = 0;
};

// The system-specific part of an extraction (the record's own helper; the
// name differs from extractHelper only because C++ has one namespace here).
class extractApplicationHelper {
 public:
  virtual ~extractApplicationHelper() = default;
  // Extracts the application of the current application record, whose
  // analysis file is `analysis_path`.
  virtual zarq::base::Error extractApplication(const std::string& analysis_path) = 0;
};

// The Windows extraction of a run over a file system, the folder maker, the
// piped PowerShell runner and the inventory. Once the run has stopped it
// claims nothing, also when its script ended well.
class extractHelperWindows final : public extractApplicationHelper {
 public:
  extractHelperWindows(std::shared_ptr<osutil::FileSystem> fs,
                       std::shared_ptr<workspace::AppDirectoryCreator> dirs,
                       std::shared_ptr<analyze::scriptRunner> powershell,
                       std::shared_ptr<inventory::Inventory> inventory, interrupt::RunContext run);

  zarq::base::Error extractApplication(const std::string& analysis_path) override;

  // Checks the additional applications of the current record, analyzing on
  // the spot those that have no analysis file yet.
  zarq::base::Error validateAdditionalApps();
  // Writes <Artifacts>/entrypoint.ps1 for the type ("IIS" or "Service").
  zarq::base::Error generateEntryPoint(const std::string& app_type);
  zarq::base::Error executeExtractPowershell(const std::string& analysis_path, bool upload,
                                             const std::string& app_id,
                                             const std::string& app_type);
  // True when the folder of a host of remote_hosts.conf holds the id.
  bool AppIdFromRemote(const std::string& app_id);

 private:
  std::shared_ptr<osutil::FileSystem> fs_;
  std::shared_ptr<workspace::AppDirectoryCreator> createAppDirectory_;
  std::shared_ptr<analyze::scriptRunner> powershell_;
  std::shared_ptr<inventory::Inventory> inventory_;
  interrupt::RunContext run_;
};

// The real Windows extraction of `run` over `fs`.
std::shared_ptr<extractHelperWindows> NewExtractHelperWindows(
    std::shared_ptr<osutil::FileSystem> fs, const interrupt::RunContext& run);

// The extraction record: reads the analysis file of an id and hands the
// application to its system-specific helper.
class extract final : public extractHelper {
 public:
  extract(std::string os, std::shared_ptr<osutil::FileSystem> fs,
          std::shared_ptr<extractApplicationHelper> helper)
      : os_(std::move(os)), fs_(std::move(fs)), extractHelper_(std::move(helper)) {}

  // Verifies that the id is one path element, parses the analysis file into
  // the current application record (the file's appId must be the id),
  // refuses an application without ports (AppHasNoPorts), then extracts.
  zarq::base::Error StartExtraction(const std::string& app_id) override;

 private:
  std::string os_;
  std::shared_ptr<osutil::FileSystem> fs_;
  std::shared_ptr<extractApplicationHelper> extractHelper_;
};

// A new extraction of `run` for the operating system ("windows"); the session
// is not used by the Windows extraction.
std::shared_ptr<extract> New(const std::string& os, std::shared_ptr<osutil::FileSystem> fs,
                             std::shared_ptr<zarq::session::Session> session,
                             const interrupt::RunContext& run);

}  // namespace baxtrel::extract
