// The init command: its texts and options, and the run action over the
// settings layer's Init.
#include <chrono>

#include "baxtrel/cmd/commands.h"
#include "baxtrel/cmd/root.h"
#include "baxtrel/cmd/run_pattern.h"
#include "baxtrel/initconf/init.h"
#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/log/logger.h"
#include "baxtrel/utils/prompt/prompt.h"
#include "baxtrel/utils/states/states.h"
#include "baxtrel/utils/version/version.h"
#include "baxtrel/utils/zarqutils/zarqprofile/zarqprofile.h"

namespace baxtrel::cmd {
namespace {

// The settings layer's view of the profile helper. Its cloud calls take the
// context of init's run, as every command's do: init watches for no
// interrupt (one ends the process at once), so nothing cancels it while
// init runs.
class initProfileHelper final : public initconf::zarqProfileHelper {
 public:
  explicit initProfileHelper(interrupt::RunContext run) : run_(std::move(run)) {}
  std::string GetInstanceProfileAttachedToInstance() override {
    return h_.GetInstanceProfileAttachedToInstance(run_.Context());
  }
  std::string GetInstanceRegion() override { return h_.GetInstanceRegion(run_.Context()); }
  bool IsProfileConfigured(const std::string& name) override {
    return h_.IsProfileConfigured(run_.Context(), name);
  }
  zarq::base::Error ValidateProfile(const std::string& name) override {
    return h_.ValidateProfile(run_.Context(), name);
  }
  zarq::base::Error ValidateRegionWithInstanceProfile(const std::string& region) override {
    // Takes no run context, unlike the other calls of this class.
    return h_.ValidateRegionWithInstanceProfile(region);
  }

 private:
  interrupt::RunContext run_;
  zarqutils::zarqprofile::profileHelper h_;
};

// Copies the option values out of h, so it must be called after the flags have been parsed. That
// is why the run action calls it and BindInit does not.
std::shared_ptr<initconf::q2vInitHelper> newInit(const initCmdHelper& h, bool accept_defaults) {
  auto fs = osutil::NewOsFs();
  initconf::InitParams params{.AcceptDefaults = accept_defaults,
                              .InputInitFile = h.init_json_file,
                              .OutputInitFile = h.cli_output_json,
                              .Advanced = h.advanced,
                              .GenerateSkeleton = h.generate_cli_skeleton};
  return std::make_shared<initconf::Init>(
      std::move(params), "windows", std::make_shared<initconf::Config>(fs),
      std::make_shared<prompt::promptImpl>(), std::make_shared<initProfileHelper>(h.runCtx),
      std::make_shared<version::versionUtils>(), fs, states::Paths().DefaultWorkspace);
}

}  // namespace

// Must run before the command does, since the run action uses runCtx, init and errHandler without
// checking them. It leaves q2vInitHelper unset for the run action to fill.
void BindInit(initCmdHelper& h, const interrupt::RunContext& run) {
  auto fs = osutil::NewOsFs();
  h.runCtx = run;
  h.init = std::make_shared<loggerInit>(run, fs);
  h.errHandler = newErrHandler(fs, run);
}

// The flags and the run action refer to h, so it must outlive the returned command.
std::unique_ptr<cli::Command> newInitCmd(initCmdHelper& h) {
  auto c = std::make_unique<cli::Command>("init");
  c->set_short("Sets up workspace for artifacts.");
  c->set_long("Init command sets up the workspace and additional settings for baxtrel commands.");
  c->set_annotation("group", "Getting Started");
  // Limits only the number of arguments; the run action checks the word itself.
  c->set_args(cli::MaximumNArgs(1));
  auto& f = c->PersistentFlags();
  f.AddBool("advanced", "", false, "Advanced options for init", &h.advanced);
  f.AddString("init-json-file", "", "", "Path to existing init file", &h.init_json_file)
      .set_hidden(true);
  f.AddString("cli-output-json", "", "",
              "Path to generate a default init file. Used with generate-cli-skeleton.",
              &h.cli_output_json)
      .set_hidden(true);
  f.AddBool("generate-cli-skeleton", "", false,
            "Generate a skeleton at the location specified by cli-output-json.",
            &h.generate_cli_skeleton)
      .set_hidden(true);
  UseCommonTemplates(*c);
  c->set_run([&h](cli::Command& self, const std::vector<std::string>& args) -> zarq::base::Error {
    types::MetricInput input;
    input.Cmd = "init";
    input.StartTime = std::chrono::system_clock::now();
    // The argument checks end the command with an error that the metrics
    // do not record.
    zarq::base::Error unrecorded;
    // For wrong arguments the body returns null to the handler and leaves the real error in
    // unrecorded, which is returned at the end. For example, "init foo" sets unrecorded from
    // InvalidArguments, the handler is given no error, and the caller still gets the help
    // message's result.
    zarq::base::Error err =
        RunWithErrorHandler(h.runCtx, *h.errHandler, input, [&]() -> zarq::base::Error {
          if (args.size() == 1 && args[0] != "accept-defaults") {
            unrecorded = printHelpMessage(self, errors::InvalidArguments());
            return nullptr;
          }
          // Checked by hand because the path is required only together with generate-cli-skeleton;
          // marking the flag as required would demand it on a plain init as well.
          if (h.generate_cli_skeleton && h.cli_output_json.empty()) {
            unrecorded = printHelpMessage(
                self, zarq::base::NewError("Error: required flag(s) \"cli-output-json\" not set"));
            return nullptr;
          }
          // A helper that is already set is kept. One argument can only mean "accept-defaults" at
          // this point, as any other word has returned above, so the count is enough to choose the
          // defaults.
          if (!h.q2vInitHelper) h.q2vInitHelper = newInit(h, args.size() == 1);
          auto record = h.q2vInitHelper->RunInit();
          // Comes before the error return on purpose: a failed init replaces the current settings
          // with null, so later code in the process does not go on with an earlier record.
          states::SetCurrentInitConf(record ? *record : nullptr);
          if (!record) return record.error();
          // Writing a skeleton only produces a template file, so the application set-up is skipped
          // for it.
          if (!h.generate_cli_skeleton) h.init->InitApp("init", "");
          log::Infof("Init successful (advanced = %v)", h.advanced ? "true" : "false");
          return nullptr;
        });
    // An argument error takes precedence; otherwise the handler's own result is returned, which is
    // null after a successful init.
    return unrecorded ? unrecorded : err;
  });
  return c;
}

}  // namespace baxtrel::cmd
