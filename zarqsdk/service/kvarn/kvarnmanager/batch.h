// The errors of the transfer manager and the records of batch transfers.
//
// Thread-safety: error values are immutable; iterators belong to one thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::service::kvarn::kvarnmanager {

// The user-agent token of every request the transfer manager makes.
inline constexpr char kUserAgent[] = "KvarnManager";

// One failed object of a batch: "failed to perform batch operation on %q to
// %q" with key and bucket, then ":\n" and the cause's text when there is one.
struct Error {
  zarq::base::Error OrigErr;
  std::optional<std::string> Bucket;
  std::optional<std::string> Key;
  std::string Text() const;
};

// The failed objects of a batch as one error value: their texts joined by
// new lines.
class Errors final : public zarq::base::ErrorBase {
 public:
  explicit Errors(std::vector<kvarnmanager::Error> entries) : entries_(std::move(entries)) {}
  std::string Error() const override;
  const std::vector<kvarnmanager::Error>& entries() const { return entries_; }

 private:
  std::vector<kvarnmanager::Error> entries_;
};

// A failed batch: "CODE: MESSAGE\ncaused by: " and the entries' text.
class BatchError final : public zarqerr::CodedError {
 public:
  BatchError(std::string code, std::string message, std::vector<kvarnmanager::Error> errors);
  std::string Code() const override { return code; }
  std::string Message() const override { return message; }
  // The entries as one error value (an Errors).
  zarq::base::Error OrigErr() const override { return errors_; }
  std::string Error() const override;
  const std::vector<kvarnmanager::Error>& Errors() const { return errors_->entries(); }

 private:
  std::string code, message;
  std::shared_ptr<const kvarnmanager::Errors> errors_;
};

std::shared_ptr<const BatchError> NewBatchError(std::string code, std::string message,
                                                std::vector<kvarnmanager::Error> errors);

// Refuses a bucket given as a resource name of the "kvarn-object-fuvio"
// service; other resource names and plain names pass.
zarq::base::Error validateSupportedURXType(const std::string& bucket);

}  // namespace zarq::service::kvarn::kvarnmanager
