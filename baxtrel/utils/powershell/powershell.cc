/*
 * Runs a script as a child process, sends its standard output to the log line by line and collects
 * its standard error. When the child fails, the collected text is parsed as a JSON record and
 * looked up in the error catalogue; when it succeeds, the text is dropped. The version check goes
 * another way: it runs two short queries through the exec helper and compares the joined answer
 * with the required version.
 */
#include "baxtrel/utils/powershell/powershell.h"

#include <thread>

#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/log/logger.h"
#include "baxtrel/utils/version/version.h"
#include "zarqsdk/base/json/binding.h"

namespace baxtrel::powershell {
namespace {

// The record a failing script writes on its standard error.
struct ScriptFailure {
  std::string ErrorType;
  std::string ErrorMessage;
  static constexpr std::string_view kTypeName = "psError";
  static constexpr auto kJsonFields =
      std::make_tuple(zarq::base::json::Field("ErrorType", &ScriptFailure::ErrorType),
                      zarq::base::json::Field("ErrorMessage", &ScriptFailure::ErrorMessage));
};

}  // namespace

PowershellExec::PowershellExec(std::shared_ptr<executil::CmdExecutor> executor,
                               std::unique_ptr<executil::Scanner> stdout_scanner,
                               std::unique_ptr<executil::Scanner> stderr_scanner)
    : executor_(std::move(executor)),
      stdout_scanner_(std::move(stdout_scanner)),
      stderr_scanner_(std::move(stderr_scanner)) {}

// Decides in two stages. Text that is not a JSON object of the right field types gives
// PSUnknownException with the decode error and the raw text; a well-formed record with an unknown
// ErrorType gives ExecFailed with the raw text. Otherwise the catalogue entry is returned, with
// ErrorMessage attached when there is one.
zarq::base::Error ScriptFailureError(const std::vector<std::string>& argv,
                                     const std::string& stderr_text) {
  ScriptFailure record;
  // Only an object is a failure record; "null", a number or a list is not.
  zarq::base::Error decode_err;
  auto parsed = zarq::base::json::Parse(stderr_text);
  if (!parsed) {
    decode_err = parsed.error();
  } else if (!parsed->is_object()) {
    decode_err = zarq::base::Errorf("json: cannot unmarshal %s into Go value of type psError",
                                    parsed->KindName());
  } else {
    decode_err = zarq::base::json::Decode(*parsed, record);
  }
  if (decode_err) {
    log::Errorf("Error Unmarshalling data, will default to PSUnknownException: %v:%v\n", decode_err,
                stderr_text);
    return errors::PSUnknownException()->SetSubError(
        zarq::base::Errorf("error Unmarshalling data,will default to PSUnknownException:%v:%v",
                           decode_err, stderr_text));
  }
  log::Errorf("Command %s failed with non-zero exit status.", argv);
  errors::ErrPtr entry = errors::LookupScriptErrorType(record.ErrorType);
  if (!entry) {
    log::Errorf("Powershell returned unknown errStr %v", stderr_text);
    return errors::ExecFailed()->SetSubError(
        zarq::base::Errorf("powershell returned unknown errStr %v", stderr_text));
  }
  // Without a message the entry itself is returned, so callers can compare the result with the
  // catalogue entry directly.
  if (record.ErrorMessage.empty()) return entry;
  // The message may itself be a catalogue key: ErrorType "PSUnknownException" with ErrorMessage
  // "PathNotFound" nests the second entry in the first.
  if (errors::ErrPtr sub = errors::LookupScriptErrorType(record.ErrorMessage)) {
    return entry->SetSubError(sub);
  }
  zarq::base::Error free_text = zarq::base::NewError(record.ErrorMessage);
  // Free text under a validation error is attached as a user error, so the result still counts as
  // one; under other entries it is a plain sub-error.
  if (entry->IsValidationError()) return entry->SetCustomSubUserError(free_text);
  return entry->SetSubError(free_text);
}

zarq::base::Error PowershellExec::ExecAndPipeOutput(const zarq::Context& ctx,
                                                    const std::vector<std::string>& argv) {
  if (argv.empty()) return zarq::base::NewError("empty command string");
  // The context is looked at once, before the process is created; this method does not watch it
  // later.
  if (ctx.Done()) return ctx.Err();
  std::unique_ptr<executil::CmdOutput> process =
      executor_->Command(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));

  auto out = process->StdoutPipe();
  if (!out) {
    log::Debugf("Command: %s failed while creating Stdout Pipe %v\n", argv, out.error());
    return errors::ExecFailed()->SetSubError(out.error());
  }
  auto err = process->StderrPipe();
  if (!err) {
    log::Debugf("Command: %s failed while creating Stderr Pipe %v\n", argv, err.error());
    return errors::ExecFailed()->SetSubError(err.error());
  }

  // Declared outside the block because the error reader fills it by reference and it is read after
  // both threads have ended.
  std::string stderr_text;
  {
    // The readers end when the child's ends of the pipes are all closed:
    // at the child's end, or at once when it could not be started.
    stdout_scanner_->InitializeReaderScan(**out);
    stderr_scanner_->InitializeReaderScan(**err);
    // Both streams are drained at the same time. With one reader after the other, a child blocked
    // on a full pipe would never close the stream being read.
    std::jthread out_reader([this] {
      while (stdout_scanner_->Scan()) log::Infof("%s", stdout_scanner_->Text());
    });
    // The pieces are joined with nothing added between them, so a record spread over several lines
    // is one text again before parsing.
    std::jthread err_reader([this, &stderr_text] {
      while (stderr_scanner_->Scan()) stderr_text += stderr_scanner_->Text();
    });
    if (zarq::base::Error start_err = process->Start()) {
      log::Debugf("Start command: %s failed with %v\n", argv, start_err);
      // The readers use this object's scanners and the local text, so both must end before the
      // early return.
      err_reader.join();
      out_reader.join();
      return errors::ExecFailed()->SetSubError(start_err);
    }
    err_reader.join();
    out_reader.join();
  }
  // The exit status alone decides: text on standard error does not turn a success into a failure.
  if (!process->Wait()) return nullptr;
  return ScriptFailureError(argv, stderr_text);
}

zarq::base::Error psVersionChecker::PowerShellVersionCheck(const zarq::Context& ctx,
                                                           const std::string& powershell_path,
                                                           std::string_view required) {
  // This comes before any look at the context, so on other platforms the answer is none even when
  // the context is done.
  if (os_name_ != "windows") {
    log::Infof("Skipping powershell version check");
    return nullptr;
  }
  // Each query starts its own process, and the context is checked before each one, so a stop
  // between the two prevents the second.
  auto ask = [&](const char* query,
                 const char* failure) -> std::expected<std::string, zarq::base::Error> {
    if (ctx.Done()) return std::unexpected(ctx.Err());
    std::unique_ptr<executil::CmdOutput> process = exec_->Command(powershell_path, {query});
    executil::CombinedResult res = exec_->CombinedOutput(*process);
    if (res.err) {
      log::Infof(failure);
      return std::unexpected(res.err);
    }
    return res.output;
  };
  auto major = ask("$PSVersionTable.PSVersion.Major", "Unable to check powershell major version");
  if (!major) return major.error();
  auto minor = ask("$PSVersionTable.PSVersion.Minor", "Unable to check powershell minor version");
  if (!minor) return minor.error();
  std::string detected;
  // PowerShell ends its answers with line ends: "5\r\n" and "1\r\n" become "5.1".
  for (char c : *major + "." + *minor) {
    if (c != ' ' && c != '\r' && c != '\n') detected += c;
  }
  log::Infof("Powershell Version detected: %v", detected);
  auto older = version::OlderVersionString(detected, required);
  if (!older) {
    log::Infof("Unable to compare powershell versions");
    return older.error();
  }
  if (*older) return errors::PSVersionCheckError();
  return nullptr;
}

}  // namespace baxtrel::powershell
