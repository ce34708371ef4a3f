/*
 * Carries out the extract prerequisites by passing the profile check to the profile helper and
 * asking a shell for tar, both under the run's context.
 */
#include "baxtrel/cmd/prereq.h"

#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/executil/executil.h"
#include "baxtrel/utils/zarqutils/zarqprofile/zarqprofile.h"

namespace baxtrel::cmd {

zarq::base::Error commandPreReqCheck::checkZarqProfile(const std::string& profile) {
  return profileHelper->ValidateProfile(run_.Context(), profile);
}

zarq::base::Error commandPreReqCheck::checkTar() {
  if (zarq::base::Error stopped = run_.Err()) return stopped;
  auto child = executor->Command("/bin/sh", {"-c", "command -v tar"});
  // The shell's "command -v" exits non-zero when it finds no tar; the output text is not looked
  // at.
  if (child->CombinedOutput().err) return errors::TarCommandNotFound();
  return nullptr;
}

std::shared_ptr<extractPreReq> newExtractPreReq(const interrupt::RunContext& run) {
  return std::make_shared<commandPreReqCheck>(
      std::make_shared<zarqutils::zarqprofile::profileHelper>(),
      std::make_shared<executil::cmdExecutorImpl>(), run);
}

}  // namespace baxtrel::cmd
