// The prerequisite checks of the commands that reach the cloud or archive
// tools: a usable cloud profile, and the tar program.
//
// Thread-safety: the checks run on the main thread.
#pragma once

#include <memory>
#include <string>

#include "baxtrel/utils/interrupt/interrupt.h"
#include "zarqsdk/base/errors/error.h"

namespace baxtrel::executil {
class CmdExecutor;
}
namespace baxtrel::zarqutils::zarqprofile {
class instanceProfileValidator;
}

namespace baxtrel::cmd {

class extractPreReq {
 public:
  virtual ~extractPreReq() = default;
  // The profile helper's ValidateProfile for the name, under the run's
  // context (its cloud calls end when the run is cancelled).
  virtual zarq::base::Error checkZarqProfile(const std::string& profile) = 0;
  // TarCommandNotFound unless "/bin/sh -c 'command -v tar'" succeeds; the
  // run's error, starting nothing, once it has stopped.
  virtual zarq::base::Error checkTar() = 0;
};

class commandPreReqCheck final : public extractPreReq {
 public:
  // The checks of a run, under its context.
  commandPreReqCheck(
      std::shared_ptr<zarqutils::zarqprofile::instanceProfileValidator> profile_helper,
      std::shared_ptr<executil::CmdExecutor> executor, interrupt::RunContext run)
      : profileHelper(std::move(profile_helper)),
        executor(std::move(executor)),
        run_(std::move(run)) {}
  zarq::base::Error checkZarqProfile(const std::string& profile) override;
  zarq::base::Error checkTar() override;

 private:
  std::shared_ptr<zarqutils::zarqprofile::instanceProfileValidator> profileHelper;
  std::shared_ptr<executil::CmdExecutor> executor;
  interrupt::RunContext run_;
};

// The checks of `run` over a new profile helper and the operating system's
// processes (its interrupt ends them).
std::shared_ptr<extractPreReq> newExtractPreReq(const interrupt::RunContext& run);

}  // namespace baxtrel::cmd
