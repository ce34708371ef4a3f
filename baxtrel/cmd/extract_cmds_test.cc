/*
 * Runs extractCmdImpl against fakes and checks which steps it takes, in which order, and which
 * error ends it. The fakes for the profile helper, the prerequisites and the extraction append to
 * one shared callLog, so a single list shows the order across all three. A table gives each case
 * its options, the errors to inject and the expected calls. Settings, options, the upload switch
 * and the console are process-wide, so the test sets them up for each case and puts them back at
 * the end.
 */
#include <gtest/gtest.h>

#include "baxtrel/cmd/commands.h"
#include "baxtrel/cmd/prereq.h"
#include "baxtrel/cmd/root.h"
#include "baxtrel/extract/extract.h"
#include "baxtrel/extract/extract_all.h"
#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/progress/console.h"
#include "baxtrel/utils/states/states.h"
#include "baxtrel/utils/term/term.h"

namespace baxtrel::cmd {
namespace {

// Gives an empty string for success and the catalogue name for an errors::Err. An error of another
// type comes back as "plain: " and its text, so it cannot pass for a named one and shows up in the
// failure message.
std::string ErrName(const zarq::base::Error& e) {
  auto entry = std::dynamic_pointer_cast<const errors::Err>(e);
  return entry ? entry->Name() : (e ? "plain: " + e->Error() : "");
}

class callLog {
 public:
  std::vector<std::string> calls;
};

class fakeProfiles final : public extract::zarqProfileHelper {
 public:
  explicit fakeProfiles(std::shared_ptr<callLog> log) : log_(std::move(log)) {}
  std::expected<std::shared_ptr<zarq::session::Session>, zarq::base::Error> CreateSess(
      const zarq::Context&, const std::string& p) override {
    log_->calls.push_back("session " + p);
    if (session_error) return std::unexpected(session_error);
    // A null session still counts as success, since the expected holds a value. Nothing uses it
    // here, because the test sets extractClient beforehand.
    return nullptr;
  }
  zarq::base::Error ValidateProfile(const zarq::Context&, const std::string&) override {
    // Fails on purpose: extractCmdImpl validates through extractPreReq, so a call arriving here
    // would be a wrong path.
    return zarq::base::NewError("not asked by extract");
  }
  zarq::base::Error session_error;

 private:
  std::shared_ptr<callLog> log_;
};

class fakePreReq final : public extractPreReq {
 public:
  explicit fakePreReq(std::shared_ptr<callLog> log) : log_(std::move(log)) {}
  zarq::base::Error checkZarqProfile(const std::string& p) override {
    log_->calls.push_back("validate " + p);
    return validate_error;
  }
  zarq::base::Error checkTar() override { return nullptr; }
  zarq::base::Error validate_error;

 private:
  std::shared_ptr<callLog> log_;
};

class fakeExtraction final : public extract::extractHelper {
 public:
  explicit fakeExtraction(std::shared_ptr<callLog> log) : log_(std::move(log)) {}
  zarq::base::Error StartExtraction(const std::string& id) override {
    // Reads the switch at the moment of the call, so "extract a upload" shows that it was on
    // before the extraction began.
    log_->calls.push_back("extract " + id + (extract::UploadSwitch() ? " upload" : ""));
    return nullptr;
  }

 private:
  std::shared_ptr<callLog> log_;
};

TEST(ExtractCommandTest, StepsAndTheirChecks) {
  struct Case {
    std::string output, bucket, profile_option;
    zarq::base::Error validate, session;
    std::string error;
    std::vector<std::string> calls;
  };
  const zarq::base::Error no_keys = zarq::base::NewError("no keys");
  // An expected list that stops early matters as much as the error. The kvarn case without a
  // bucket ends after "validate conf", which shows that the profile is checked first and no
  // session is opened.
  const std::vector<Case> cases = {
      {"", "", "", nullptr, nullptr, "", {"session conf", "extract a"}},
      {"", "", "ops", nullptr, nullptr, "", {"session ops", "extract a"}},
      {"local", "b", "", nullptr, nullptr, "InvalidArguments", {}},
      {"", "", "", nullptr, no_keys, "ZARQSessionCreationFailed", {"session conf"}},
      {"kvarn", "", "", nullptr, nullptr, "ZARQBucketNotConfigured", {"validate conf"}},
      {"kvarn",
       "b",
       "",
       errors::ZARQPreReqFailed(),
       nullptr,
       "ZARQPreReqFailed",
       {"validate conf"}},
      {"kvarn",
       "b",
       "ops",
       nullptr,
       nullptr,
       "",
       {"validate ops", "session ops", "extract a upload"}},
  };
  auto sink = std::make_shared<term::StringSink>();
  term::SetStdout(sink);
  for (const Case& c : cases) {
    states::ResetForTesting();
    progress::ResetConsole();
    // extractCmdImpl only turns the switch on, so a value left from an earlier case would add "
    // upload" to a local one.
    extract::UploadSwitch() = false;
    types::InitConfTempl conf;
    conf.ZARQProfile = "conf";
    conf.KvarnBucket = c.bucket;
    states::SetCurrentInitConf(std::make_shared<const types::InitConfTempl>(conf));
    auto log = std::make_shared<callLog>();
    auto profiles = std::make_shared<fakeProfiles>(log);
    profiles->session_error = c.session;
    auto prereq = std::make_shared<fakePreReq>(log);
    prereq->validate_error = c.validate;
    extractCmdHelper h;
    // A fresh latch stands for a run that nobody has interrupted, so the stop checks let every
    // step through.
    h.run.runCtx = interrupt::RunContext(std::make_shared<interrupt::Latch>());
    h.preReq = prereq;
    h.profile = c.profile_option;
    h.profileHelper = profiles;
    h.extractClient = std::make_shared<fakeExtraction>(log);
    GlobalOptions().output = c.output;
    zarq::base::Error err = h.extractCmdImpl("a");
    EXPECT_EQ(ErrName(err), c.error) << c.output << "/" << c.profile_option;
    EXPECT_EQ(log->calls, c.calls) << c.output << "/" << c.profile_option;
    if (c.error == "ZARQSessionCreationFailed") {
      EXPECT_EQ(err->Unwrap()->Error(), "no keys");
    }
  }
  // The sink gathers the output of all cases. Two of them get past validation and print this line:
  // the one without a bucket and the last one.
  EXPECT_NE(sink->Text().find("ZARQ prerequisite check succeeded\n"), std::string::npos)
      << sink->Text();
  GlobalOptions().output.clear();
  extract::UploadSwitch() = false;
  term::SetStdout(nullptr);
  progress::ResetConsole();
  states::ResetForTesting();
}

}  // namespace
}  // namespace baxtrel::cmd
