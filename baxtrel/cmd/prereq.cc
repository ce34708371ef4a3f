#include "baxtrel/cmd/prereq.h"

#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/executil/executil.h"
#include "baxtrel/utils/interrupt/interrupt.h"
#include "baxtrel/utils/zarqutils/zarqprofile/zarqprofile.h"

namespace baxtrel::cmd {

zarq::base::Error commandPreReqCheck::checkZarqProfile(const std::string& profile) {
  return profileHelper->ValidateProfile(ctx_, profile);
}

zarq::base::Error commandPreReqCheck::checkTar() {
  auto child = executor->Command("/bin/sh", {"-c", "command -v tar"});
  if (child->CombinedOutput().err) return errors::TarCommandNotFound();
  return nullptr;
}

std::shared_ptr<extractPreReq> newExtractPreReq() {
  return std::make_shared<commandPreReqCheck>(
      std::make_shared<zarqutils::zarqprofile::profileHelper>(),
      std::make_shared<executil::cmdExecutorImpl>(), interrupt::Process()->Context());
}

}  // namespace baxtrel::cmd
