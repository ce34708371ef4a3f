#include "zarqsdk/service/kvarn/kvarnmanager/batch.h"

#include "base/strfmt/strfmt.h"
#include "zarqsdk/zarq/urx/urx.h"

namespace zarq::service::kvarn::kvarnmanager {

std::string Error::Text() const {
  std::string extra;
  if (OrigErr) extra = ":\n" + OrigErr->Error();
  return base::Sprintf("failed to perform batch operation on %q to %q%s", Key.value_or(""),
                       Bucket.value_or(""), extra);
}

std::string Errors::Error() const {
  std::string out;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i > 0) out += "\n";
    out += entries_[i].Text();
  }
  return out;
}

BatchError::BatchError(std::string c, std::string m, std::vector<kvarnmanager::Error> errors)
    : code(std::move(c)),
      message(std::move(m)),
      errors_(std::make_shared<const kvarnmanager::Errors>(std::move(errors))) {}

std::string BatchError::Error() const {
  return zarqerr::SprintError(code, message, "", errors_);
}

std::shared_ptr<const BatchError> NewBatchError(std::string code, std::string message,
                                                std::vector<kvarnmanager::Error> errors) {
  return std::make_shared<const BatchError>(std::move(code), std::move(message), std::move(errors));
}

base::Error validateSupportedURXType(const std::string& bucket) {
  if (!urx::IsURX(bucket)) return nullptr;
  auto parsed = urx::Parse(bucket);
  if (!parsed) return parsed.error();
  if (parsed->Service == "kvarn-object-fuvio") {
    return base::NewError("manager does not support kvarn-object-fuvio service URXs");
  }
  return nullptr;
}

}  // namespace zarq::service::kvarn::kvarnmanager
