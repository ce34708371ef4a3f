// The prerequisite checks of the commands that reach the cloud or archive
// tools: a usable cloud profile, and the tar program.
//
// Thread-safety: the checks run on the main thread.
#pragma once

#include <memory>
#include <string>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/context.h"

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
  // The profile helper's ValidateProfile for the name, under the context
  // the check was made with (its cloud calls end when the run is cancelled).
  virtual zarq::base::Error checkZarqProfile(const std::string& profile) = 0;
  // TarCommandNotFound unless "/bin/sh -c 'command -v tar'" succeeds.
  virtual zarq::base::Error checkTar() = 0;
};

class commandPreReqCheck final : public extractPreReq {
 public:
  commandPreReqCheck(
      std::shared_ptr<zarqutils::zarqprofile::instanceProfileValidator> profile_helper,
      std::shared_ptr<executil::CmdExecutor> executor, zarq::Context ctx = zarq::Background())
      : profileHelper(std::move(profile_helper)),
        executor(std::move(executor)),
        ctx_(std::move(ctx)) {}
  zarq::base::Error checkZarqProfile(const std::string& profile) override;
  zarq::base::Error checkTar() override;

 private:
  std::shared_ptr<zarqutils::zarqprofile::instanceProfileValidator> profileHelper;
  std::shared_ptr<executil::CmdExecutor> executor;
  zarq::Context ctx_;
};

// The checks over a new profile helper and the operating system's processes,
// under the run's context (an interrupt ends them).
std::shared_ptr<extractPreReq> newExtractPreReq();

}  // namespace baxtrel::cmd
