/*
 * Makes the program's error records from one catalogue list and turns them into text for the user.
 * The list is included twice: once to define an accessor function for each entry, once to fill the
 * lookup tables by calling those accessors. Records are shared and never changed, so attaching a
 * cause builds a new record around it. The validation flag carried along such a chain decides
 * whether a failure is reported as the user's or as internal, and whether advice about logs is
 * added.
 */
#include "baxtrel/utils/errors/errors.h"

#include <map>
#include <vector>

#include "baxtrel/utils/log/logger.h"
#include "zarqsdk/base/strfmt/strfmt.h"

namespace baxtrel::errors {
namespace {

// Ends the actions of the two IIS tool entries (it begins with a blank).
#define IIS_TOOLS_SENTENCE                                                                       \
  " To enable IIS Management Scripts and Tools, go to 'Turn Windows Features On or Off' on the " \
  "Control Panel and Enable IIS Management Scripts and Tools under 'Internet Information "       \
  "Services' => 'Web Management Tools'"

// Documentation pages named in the actions.
constexpr char kDocSharedConfig[] = "https://docs.baxtrel.example.com/zarq/shared-config-files";
constexpr char kDocIvrixVpcEndpoint[] = "https://docs.baxtrel.example.com/zarq/ivrix-vpc-endpoints";
constexpr char kDocIvrixActivate[] = "https://docs.baxtrel.example.com/zarq/ivrix-regions";

std::string AccessDenied(std::string_view permission) {
  return zarq::base::Sprintf("The current user is not authorized to perform %s on the resource",
                             permission);
}

std::string IvrixRegionalEndpointAction() {
  return zarq::base::Sprintf(
      "Please confirm the following: \n"
      "1) Your ZARQ profile is configured for the same region as your VPC (%s) \n"
      "2) You have an IVRIX endpoint attached to the VPC (%s) \n"
      "3) The IVRIX regional endpoint is activated for your region. (%s) \n",
      kDocSharedConfig, kDocIvrixVpcEndpoint, kDocIvrixActivate);
}

std::string KmsKeyUrxAction() {
  return "Please provide a valid KMS Key URX. For example "
         "\"urx:zarq:kms:zi-voro-1:111122223333:key/1234abcd-12ab-34cd-56ef-1234567890ab\" ";
}

std::string TelemetryPolicyAction() {
  return "Please confirm the IAM user credentials are valid. Also ensure you add a policy similar "
         "to the following to your IAM user to enable export of metrics and logs:\n"
         "{\n"
         "  \"Sid\": \"SectionForMetricsService\",\n"
         "  \"Effect\": \"Allow\",\n"
         "  \"Action\": \"dravonel:PutMetricData\",\n"
         "  \"Resource\": \"*\"\n"
         "},\n"
         "{\n"
         "  \"Sid\": \"SectionForUploadSupportBundleService\",\n"
         "  \"Effect\": \"Allow\",\n"
         "  \"Action\": \"dravonel:PutLogData\",\n"
         "  \"Resource\": \"*\"\n"
         "}";
}

// Catalogue entries start with no cause and with their message not hidden; a cause is attached
// later on a copy, through SetSubError or SetCustomSubUserError.
ErrPtr Make(std::string name, bool validation, std::string msg, std::string action) {
  return std::make_shared<Err>(std::move(name), validation, std::move(msg), std::move(action),
                               false, nullptr);
}

// The entries by name and by the types the scripts report, made on the
// first lookup from the entries themselves (so a lookup gives the very
// record the entry's function gives); read-only afterwards.
struct Tables {
  // std::less<> lets find take a string_view directly, without building a std::string for each
  // lookup.
  std::map<std::string, ErrPtr, std::less<>> by_name;
  std::map<std::string, ErrPtr, std::less<>> script_types;

  Tables() {
// Here an entry expands to a call of its accessor, so the map holds the same pointer the accessor
// returns. The map must be full before the script keys below are looked up in it.
#define BX_ERR(name, validation, msg, action) by_name.emplace(#name, errors::name());
#include "baxtrel/utils/errors/catalogue.inc"
#undef BX_ERR
    static constexpr const char* kScriptKeys[] = {
        "PSVersionCheckError",       "PSIsNot64BitProcess",    "InvalidAppType",
        "IISInstNotFound",           "ServiceNotRunning",      "WindowsServiceNetstatError",
        "ZarqPSModuleNotInst",       "ImportWebAdminErr",      "ValidWorkspaceReq",
        "IISSiteNotFound",           "WindowsServiceNotFound", "WindowsServiceBinaryNotFound",
        "WindowsServiceDirNotFound", "CreateEditDirFail",      "InstallWebDeployErr",
        "CreateReportDirFail",       "MismatchAnalysisJson",   "InvalidJsonFormat",
        "SitePhysPathNotFound",      "CreateInclDirFail",      "InclFileNotFound",
        "EditableFileNotFound",      "AnalysisNotFound",       "AppHasNoPorts",
        "JsonValidationFailed",      "ZARQPreReqFailed",       "PSUnknownException",
        "CommandNotFound",           "PathNotFound",           "AccessDenied",
    };
    // Every key must name a catalogue entry, because at() throws when it is absent, and that would
    // happen on the first lookup of any kind. The one exception is "AccessDenied", which scripts
    // report under that name but which is stored as "WindowsAccessDenied".
    for (const char* key : kScriptKeys) {
      const std::string_view k = key;
      script_types[key] = by_name.at(k == "AccessDenied" ? "WindowsAccessDenied" : key);
    }
  }
};

const Tables& Cat() {
  static const Tables tables;
  return tables;
}

// Turns an error into a leaf record: its text becomes the message, with no action and no further
// cause.
ErrPtr SubRecord(const char* name, bool validation, bool hide, const zarq::base::Error& e) {
  return std::make_shared<Err>(name, validation, zarq::base::ErrorText(e), "", hide, nullptr);
}

}  // namespace

Err::Err(std::string name, bool validation, std::string msg, std::string action, bool hide_msg,
         ErrPtr sub_err)
    : name_(std::move(name)),
      validation_(validation),
      msg_(std::move(msg)),
      action_(std::move(action)),
      hide_msg_(hide_msg),
      sub_err_(std::move(sub_err)) {}

std::string Err::Error() const {
  // The parts are joined in a fixed order and the cause is added recursively. Message "A", action
  // "B" and a cause reading "C" give "A. B: C"; with an empty action the result is "A: C".
  std::string text = msg_;
  if (!action_.empty()) text += ". " + action_;
  if (sub_err_) text += ": " + sub_err_->Error();
  return text;
}

// The receiver is left as it is, since catalogue entries are shared by all callers. A null error
// returns the receiver itself, which must therefore be owned by a shared_ptr. A cause already
// attached is replaced in the copy, not chained.
ErrPtr Err::SetSubError(const zarq::base::Error& e) const {
  if (!e) return shared_from_this();
  if (auto sub = std::dynamic_pointer_cast<const Err>(e)) {
    // An Err cause passes its own validation flag up, so an internal entry wrapping a user mistake
    // becomes a validation error, and the reverse.
    return std::make_shared<Err>(name_, sub->IsValidationError(), msg_, action_, hide_msg_, sub);
  }
  // Any other error type says nothing about who is at fault, so the entry keeps its own flag and
  // the cause is marked hidden.
  return std::make_shared<Err>(name_, validation_, msg_, action_, hide_msg_,
                               SubRecord("UnnamedError", false, true, e));
}

// Makes the result a validation error whatever the entry's own flag is. Even an Err cause is
// reduced to its text here, so its name and flag are not carried over.
ErrPtr Err::SetCustomSubUserError(const zarq::base::Error& e) const {
  return std::make_shared<Err>(name_, true, msg_, action_, hide_msg_,
                               SubRecord("UnnamedError", true, false, e));
}

// Each entry is made when first asked for (a function-local constant, safe
// across threads): a run makes only the entries it reports.
#define BX_ERR(name, validation, msg, action)                         \
  const ErrPtr& name() {                                              \
    static const ErrPtr entry = Make(#name, validation, msg, action); \
    return entry;                                                     \
  }
#include "baxtrel/utils/errors/catalogue.inc"
#undef BX_ERR

// In this group the two flags are validation, then hidden message. The two unmarshaling errors
// count as user mistakes and show their text; the others are internal and hide it.
ErrPtr MarshalingError(const zarq::base::Error& e) {
  return SubRecord("MarshalingError", false, true, e);
}
ErrPtr UnMarshalingError(const zarq::base::Error& e) {
  return SubRecord("UnMarshalingError", true, false, e);
}
ErrPtr UnMarshalingTypeError(const zarq::base::Error& e) {
  return SubRecord("UnMarshalingTypeError", true, false, e);
}
ErrPtr FileDeleteError(const zarq::base::Error& e) {
  return SubRecord("FileDeleteError", false, true, e);
}
ErrPtr ReadFileError(const zarq::base::Error& e) {
  return SubRecord("ReadFileError", false, true, e);
}
ErrPtr CopyFileError(const zarq::base::Error& e) {
  return SubRecord("CopyFileError", false, true, e);
}
ErrPtr DirCreateError(const zarq::base::Error& e) {
  return SubRecord("DirCreateError", false, true, e);
}

std::string GetErrorTypeStr(const zarq::base::Error& e) {
  // The cast gives null for a null error as well as for a foreign type, so both are reported as
  // internal.
  auto err = std::dynamic_pointer_cast<const Err>(e);
  return err && err->IsValidationError() ? "user-validation-error" : "internal-error";
}

ErrPtr LookupScriptErrorType(std::string_view error_type) {
  const auto& table = Cat().script_types;
  auto it = table.find(error_type);
  // An unknown type gives null rather than a fallback record, so callers must test the result.
  return it == table.end() ? nullptr : it->second;
}

ErrPtr LookupByName(std::string_view name) {
  const auto& table = Cat().by_name;
  auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

std::string CheckTheLogs() {
  return zarq::base::Sprintf(
             "Check the logs located at %v for further details, If you run baxtrel on a remote "
             "machine, also check the logs at %v. For additional support, please reach out to ",
             log::CurrentLogPath(), "<workspace folder>/remote/<server>/log/baxtrel.log") +
         std::string(kSupportContact) +
         ", and ensure you've uploaded your logs and artifacts. If they weren't uploaded "
         "automatically, you can do so manually by running 'baxtrel upload-support-bundle'";
}

std::string FailedCommandText(const zarq::base::Error& e) {
  auto err = std::dynamic_pointer_cast<const Err>(e);
  // User mistakes are shown without the advice about logs, which is kept for internal failures.
  if (err && err->IsValidationError()) return err->Error();
  if (err) return "Internal error occurred\n" + err->Error() + "\n" + CheckTheLogs() + "\n";
  // For an error that is not an Err, its own text is left out and only the general advice is
  // returned.
  return "Internal error occurred\n" + CheckTheLogs() + "\n";
}

}  // namespace baxtrel::errors
