// The application's error record `Err` and its catalogue.
//
// Every failure the application reports itself is an Err taken from the
// fixed catalogue below, often with a sub-error attached that carries the
// cause. Each catalogue entry is made once, when first asked for, and never
// changes: attaching a sub-error returns a new record.
//
// Text of an Err: the message, then ". " and the action when there is one,
// then ": " and the sub-error's text when one is attached.
//
// Thread-safety: records are immutable and may be shared between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "zarqsdk/base/errors/error.h"

namespace baxtrel::errors {

class Err;
using ErrPtr = std::shared_ptr<const Err>;

class Err final : public zarq::base::ErrorBase, public std::enable_shared_from_this<Err> {
 public:
  Err(std::string name, bool validation, std::string msg, std::string action, bool hide_msg,
      ErrPtr sub_err);

  std::string Error() const override;
  zarq::base::Error Unwrap() const override { return sub_err_; }
  std::string TypeName() const override { return "*errors.Err"; }

  const std::string& Name() const { return name_; }
  const std::string& Message() const { return msg_; }
  const std::string& Action() const { return action_; }
  bool IsValidationError() const { return validation_; }
  bool IsHiddenMsg() const { return hide_msg_; }
  const ErrPtr& SubError() const { return sub_err_; }

  // This record itself when `e` is null; otherwise a copy with `e` attached.
  // An Err sub-error passes its user flag on to the copy; any other error is
  // wrapped in a hidden internal "UnnamedError" and the flag is kept.
  ErrPtr SetSubError(const zarq::base::Error& e) const;
  // A copy marked as a user error, with `e` (which must be given) attached as
  // a visible user "UnnamedError".
  ErrPtr SetCustomSubUserError(const zarq::base::Error& e) const;

 private:
  std::string name_;
  bool validation_;
  std::string msg_;
  std::string action_;
  bool hide_msg_;
  ErrPtr sub_err_;
};

// The catalogue entries, one accessor per entry.
#define BX_ERR(name, validation, msg, action) const ErrPtr& name();
#include "baxtrel/utils/errors/catalogue.inc"
#undef BX_ERR

// Sub-error constructors: a new record whose message is the text of `e`
// (which must be given), no action and no sub-error.
ErrPtr MarshalingError(const zarq::base::Error& e);
ErrPtr UnMarshalingError(const zarq::base::Error& e);
ErrPtr UnMarshalingTypeError(const zarq::base::Error& e);
ErrPtr FileDeleteError(const zarq::base::Error& e);
ErrPtr ReadFileError(const zarq::base::Error& e);
ErrPtr CopyFileError(const zarq::base::Error& e);
ErrPtr DirCreateError(const zarq::base::Error& e);

// "user-validation-error" for an Err with the user flag, else
// "internal-error" (also for plain errors and for none).
std::string GetErrorTypeStr(const zarq::base::Error& e);

// The catalogue entry for an error type written by a PowerShell script, or
// null when the text is not a key (keys compare exactly, case included).
ErrPtr LookupScriptErrorType(std::string_view error_type);

// The catalogue entry of a name, or null.
ErrPtr LookupByName(std::string_view name);

// The support text that points the user to the logs.
std::string CheckTheLogs();

// The support contact address shown in the support texts.
inline constexpr std::string_view kSupportContact = "support@baxtrel.example.com";

// The text shown for a failed command: a user error's own text; for an
// internal Err the notice, its text and the support text; for any other
// error the notice and the support text only.
std::string FailedCommandText(const zarq::base::Error& e);

}  // namespace baxtrel::errors
