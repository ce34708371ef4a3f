/*
 * Turns the failures of a batch into one error value, and checks a bucket name before a transfer
 * starts. BatchResult takes the entries gathered by a batch loop, adds one for a failed iterator
 * and passes them to NewBatchError. The resulting value prints its code and message, then the text
 * of its entries through the Errors it holds.
 */
#include "zarqsdk/service/kvarn/kvarnmanager/batch.h"

#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/service/kvarn/kvarnmanager/detail/shared.h"
#include "zarqsdk/zarq/urx/urx.h"

namespace zarq::service::kvarn::kvarnmanager {

std::string Error::Text() const {
  std::string extra;
  // The cause goes on a line of its own; without one the text ends after the bucket.
  if (OrigErr) extra = ":\n" + OrigErr->Error();
  return zarq::base::Sprintf("failed to perform batch operation on %q to %q%s", Key.value_or(""),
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

std::string BatchError::Error() const { return zarqerr::SprintError(code, message, "", errors_); }

std::shared_ptr<const BatchError> NewBatchError(std::string code, std::string message,
                                                std::vector<kvarnmanager::Error> errors) {
  return std::make_shared<const BatchError>(std::move(code), std::move(message), std::move(errors));
}

// Takes the list by value, so the token is added to a copy and the caller's options stay as they
// were.
std::vector<request::Option> WithManagerUserAgent(std::vector<request::Option> options) {
  options.push_back(request::WithAppendUserAgent(kUserAgent));
  return options;
}

zarq::base::Error BatchResult(std::vector<kvarnmanager::Error> errs, zarq::base::Error iter_err,
                              const char* code, const char* message) {
  // An iterator that failed ends the batch early: that is a failure too.
  if (iter_err) errs.push_back({std::move(iter_err), std::nullopt, std::nullopt});
  // Tested after the iterator's entry is added, so a broken iterator fails the batch even when no
  // object did.
  if (errs.empty()) return nullptr;
  return NewBatchError(code, message, std::move(errs));
}

zarq::base::Error validateSupportedURXType(const std::string& bucket) {
  // Plain names leave here, so a parse error can come only from a name that IsURX accepts.
  if (!urx::IsURX(bucket)) return nullptr;
  auto parsed = urx::Parse(bucket);
  if (!parsed) return parsed.error();
  if (parsed->Service == "kvarn-object-fuvio") {
    return zarq::base::NewError("manager does not support kvarn-object-fuvio service URXs");
  }
  return nullptr;
}

}  // namespace zarq::service::kvarn::kvarnmanager
