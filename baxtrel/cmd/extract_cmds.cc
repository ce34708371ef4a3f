// The extract and extract-all commands.
#include <chrono>

#include "baxtrel/analyze/analyze.h"
#include "baxtrel/cmd/commands.h"
#include "baxtrel/cmd/prereq.h"
#include "baxtrel/cmd/root.h"
#include "baxtrel/extract/extract.h"
#include "baxtrel/extract/extract_all.h"
#include "baxtrel/utils/compress/compress.h"
#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/interrupt/interrupt.h"
#include "baxtrel/utils/log/logger.h"
#include "baxtrel/utils/progress/console.h"
#include "baxtrel/utils/states/states.h"
#include "baxtrel/utils/zarqutils/kvarn/kvarn.h"
#include "baxtrel/utils/zarqutils/zarqprofile/zarqprofile.h"
#include "zarqsdk/base/strfmt/strfmt.h"

namespace baxtrel::cmd {
namespace {

// The profile helper as the extraction sees it.
class profileSessions final : public extract::zarqProfileHelper {
 public:
  // Both calls go straight to the wrapped helper. BindExtractWorkflows hands one object of this
  // class to the single extraction and to the batch, so state added here would be shared by both.
  std::expected<std::shared_ptr<zarq::session::Session>, zarq::base::Error> CreateSess(
      const zarq::Context& ctx, const std::string& profile) override {
    return helper_.CreateSess(ctx, profile);
  }
  zarq::base::Error ValidateProfile(const zarq::Context& ctx, const std::string& profile) override {
    return helper_.ValidateProfile(ctx, profile);
  }

 private:
  zarqutils::zarqprofile::profileHelper helper_;
};

// What the batch asks of the command per application: the log context and
// the error handler's way out.
class extractAllHostImpl final : public extract::extractAllHost {
 public:
  // Keeps a reference, not a copy: the runPatternHelper must outlive the host.
  // BindExtractWorkflows passes all.run, so that extractAllHelper has to stay in place as long as
  // its batch may call back.
  explicit extractAllHostImpl(runPatternHelper& run) : run_(run) {}
  void InitApp(const std::string& command, const std::string& app_id) override {
    run_.initApp->InitApp(command, app_id);
  }
  void handleMetric(types::MetricInput& input, std::exception_ptr in_flight) override {
    run_.errHandler->handleMetric(input, in_flight);
  }

 private:
  runPatternHelper& run_;
};

// The extract-all command.
zarq::base::Error RunExtractAll(extractAllHelper& h) {
  // Taken before the log set-up, so the time spent there counts towards the command's recorded
  // run.
  const auto start = std::chrono::system_clock::now();
  // The application ID is empty because the batch belongs to no single application; the batch sets
  // the context per application through extractAllHostImpl::InitApp.
  h.run.initApp->InitAppWithConf("extract-all", "", GlobalOptions().override_config);
  // The same ID goes into the metric and into runExtractAll, which lets the records of one run be
  // matched.
  const std::string request_id = genUuid();
  types::MetricInput input;
  input.Cmd = "extract_all";
  input.StartTime = start;
  input.RequestId = request_id;
  const interrupt::RunContext& run = h.run.runCtx;
  return RunWithErrorHandler(run, *h.run.errHandler, input, [&]() -> zarq::base::Error {
    // Stopped during the check, the batch takes up nothing and records the
    // interrupt in its summary, as analyze-all does.
    CheckUpgradeIfAsked(h.run);
    // The options are copied when the command runs, after its flags have been parsed into
    // GlobalOptions(); the batch does not get them from BindExtractWorkflows.
    h.batch->output = GlobalOptions().output;
    h.batch->separateFiles = GlobalOptions().separate_files;
    return run.Explain(h.batch->runExtractAll(request_id));
  });
}

}  // namespace

// Runs its steps in a fixed order and returns the first error: profile override, output option,
// session, extraction. Expects a current settings record. The order decides which error is seen:
// with output "kvarn", an unusable profile is reported before a missing bucket, and with output
// "local" the call ends with InvalidArguments before a session is made.
zarq::base::Error extractCmdHelper::extractCmdImpl(const std::string& app_id) {
  const interrupt::RunContext& runCtx = run.runCtx;
  progress::StartSpinnerf("Extracting artifacts for application %v", app_id);
  // Settings are published as a const record, so the override edits a copy and publishes that in
  // its place. An empty option leaves the configured profile in force.
  if (!profile.empty()) {
    // For the rest of the run only; the settings file stays as it is.
    types::InitConfTempl conf = *states::CurrentInitConf();
    conf.ZARQProfile = profile;
    states::SetCurrentInitConf(std::make_shared<const types::InitConfTempl>(std::move(conf)));
  }
  // Read again after the override, so the check and the session use the same profile: with "conf"
  // in the settings and "ops" as the option, both get "ops".
  const auto conf = states::CurrentInitConf();
  const std::string& output = GlobalOptions().output;
  // The match is exact and case-sensitive: "kvarn" uploads, an empty value keeps the archive
  // local, and anything else, "Kvarn" included, is refused.
  if (output == "kvarn") {
    if (zarq::base::Error e = preReq->checkZarqProfile(conf->ZARQProfile)) return e;
    progress::Waypointf("ZARQ prerequisite check succeeded");
    if (conf->KvarnBucket.empty()) return errors::ZARQBucketNotConfigured();
    // A process-wide value, turned on only after the profile and the bucket have passed. Nothing
    // here turns it off again, so code that runs several extractions in one process has to reset
    // it, as the test does.
    extract::UploadSwitch() = true;
  } else if (!output.empty()) {
    return errors::InvalidArguments();
  }
  // A session is opened even when nothing is uploaded, so a failure here ends a local extraction
  // too. The cause stays reachable as the sub-error.
  auto sess = profileHelper->CreateSess(runCtx.Context(), conf->ZARQProfile);
  if (!sess) return errors::ZARQSessionCreationFailed()->SetSubError(sess.error());
  // A client that is already set is kept, which is how the test puts in its fake. Otherwise it is
  // made here, because it needs the session just opened.
  if (!extractClient) extractClient = extract::New(os, fs, *sess, runCtx);
  // Catches an interrupt that came during the checks or the session call, before the extraction
  // starts any work.
  if (zarq::base::Error e = runCtx.Err()) return e;
  if (zarq::base::Error e = extractClient->StartExtraction(app_id)) return e;
  // A script that ignored the interrupt and then ended well does not make
  // the interrupted run a success.
  if (zarq::base::Error e = runCtx.Err()) return e;
  progress::Donef("Extraction successful for application %v", app_id);
  return nullptr;
}

// Gives both helpers their working parts. The run member of each must be filled in first, since
// its context is copied here. The two commands share one file system, one profile helper and one
// PowerShell check. ex.extractClient is left alone, as extractCmdImpl makes it once it has a
// session.
void BindExtractWorkflows(extractCmdHelper& ex, extractAllHelper& all,
                          std::shared_ptr<powershell::PSVersionCheck> ps_check) {
  auto fs = osutil::NewOsFs();
  auto profiles = std::make_shared<profileSessions>();
  // Has to be a copy, because the same pointer is moved into the batch further down.
  ex.psVersionCheck = ps_check;
  ex.fs = fs;
  ex.profileHelper = profiles;
  ex.preReq = newExtractPreReq(ex.run.runCtx);
  all.batch = std::make_shared<extract::extractAllHelper>();
  extract::extractAllHelper& b = *all.batch;
  b.runCtx = all.run.runCtx;
  b.fs = fs;
  b.powershellUtil = std::move(ps_check);
  b.profileHelper = profiles;
  b.compressUtils = std::make_shared<compress::compressUtilsImpl>();
  b.host = std::make_shared<extractAllHostImpl>(all.run);
  b.globals = std::make_shared<extract::extractAllGlobalImpl>();
  // A factory instead of a finished client: the client is built from a session, and there is none
  // yet at binding time.
  b.newKvarnClient =
      [](std::shared_ptr<zarq::session::Session> session) -> std::shared_ptr<extract::KvarnApi> {
    namespace kv = zarqutils::kvarn;
    // The batch uploads under its run's context.
    return std::make_shared<kv::kvarn>(std::make_shared<kv::clientGenImpl>(std::move(session)),
                                       kv::NewOsFiles());
  };
}

// The flags write through pointers into h and GlobalOptions(), and the run action holds h by
// reference, so h must outlive the returned command.
std::unique_ptr<cli::Command> newExtractCmd(extractCmdHelper& h) {
  auto c = std::make_unique<cli::Command>(
      "extract --application-id <Application ID of unit from inventory command>");
  c->set_short("Creates an archive of application artifacts for containerization");
  c->set_long(
      "Creates an archive of application artifacts for containerization. The application archive "
      "is generated in the workspace and can optionally be exported to Kvarn with the "
      "\u2018\u2014-output\u2019 option.");
  c->set_annotation("group", "Transform");
  c->set_args(cli::ExactArgs(0));
  auto& f = c->PersistentFlags();
  f.AddString("application-id", "", "", "Application ID from inventory",
              &GlobalOptions().application_id);
  MarkRequiredOrExit(*c, "application-id");
  // Parsing takes any text here; extractCmdImpl is what turns away values other than "kvarn".
  f.AddString("output", "", "",
              "Output location of application artifact. Accepted values: 'kvarn'.",
              &GlobalOptions().output);
  f.AddBool("force", "", false, "Bypass disk space prerequisite check", &h.force);
  f.AddString("profile", "", "", "ZARQ Profile to use for this command.", &h.profile);
  UseCommonTemplates(*c);
  c->set_run([&h](cli::Command&, const std::vector<std::string>&) -> zarq::base::Error {
    const std::string& id = GlobalOptions().application_id;
    // An interrupt stops the extraction (its script) and the command ends
    // through its error path.
    interrupt::CancelScope watching;
    const interrupt::RunContext& run = h.run.runCtx;
    return RunStandardCommand(
        run, *h.run.initApp, *h.run.errHandler, "extract", "extract", id,
        GlobalOptions().override_config, [&](types::MetricInput&) -> zarq::base::Error {
          // Each check can end the command before the extraction. Unlike RunExtractAll, which
          // drops the result of the upgrade check, this command returns it.
          if (zarq::base::Error e = CheckPowerShellVersion(run, *h.psVersionCheck)) return e;
          // No step of the extraction starts once the
          // run has stopped during the check.
          if (zarq::base::Error e = CheckUpgradeIfAsked(h.run)) return e;
          return run.Explain(h.extractCmdImpl(id));
        });
  });
  return c;
}

// As with newExtractCmd, h must outlive the command. There is no option for an application or a
// profile here.
std::unique_ptr<cli::Command> newExtractAllCmd(extractAllHelper& h) {
  auto c = std::make_unique<cli::Command>("extract-all");
  c->set_short(
      "Creates an archive of application artifacts for each analyzed application for "
      "containerization");
  c->set_long(
      "Creates an archive of application artifacts for each analyzed application for "
      "containerization. "
      "The application archive is generated in the workspace and can optionally be exported to "
      "Kvarn with "
      "the \u2018\u2014-output\u2019 option.");
  c->set_args(cli::ExactArgs(0));
  auto& f = c->PersistentFlags();
  f.AddString("output", "", "",
              zarq::base::Sprintf("Output location of application artifact. Accepted values: '%s'.",
                                  "kvarn"),
              &GlobalOptions().output);
  // Left out of the help, hence the empty description; RunExtractAll passes the value on to the
  // batch.
  f.AddBool("separate-files", "", false, "", &GlobalOptions().separate_files).set_hidden(true);
  c->set_run([&h](cli::Command&, const std::vector<std::string>&) -> zarq::base::Error {
    // An interrupt stops the batch between its steps, its uploads and its
    // scripts, and the command ends through its error path.
    interrupt::CancelScope watching;
    return RunExtractAll(h);
  });
  return c;
}

}  // namespace baxtrel::cmd
