/*
 * Implements the coded errors behind the factory functions. New and NewBatchError both build a
 * BaseError, which keeps its causes as a list. The request and unmarshal errors wrap another coded
 * error, forward its code, message and cause, and add their own detail. All three build their text
 * through SprintError, which appends the cause's own text, so a chain prints from the outermost
 * error inward.
 */
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

#include <cstdio>
#include <utility>

namespace zarq::zarqerr {
namespace {

// The texts of several errors joined by line ends.
class ErrorList final : public zarq::base::ErrorBase {
 public:
  explicit ErrorList(std::vector<zarq::base::Error> errs) : errs_(std::move(errs)) {}
  std::string Error() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i > 0) out += '\n';
      out += zarq::base::ErrorText(errs_[i]);
    }
    return out;
  }
  std::string TypeName() const override { return "zarqerr.errorList"; }

 private:
  std::vector<zarq::base::Error> errs_;
};

class BaseError final : public BatchedErrors {
 public:
  BaseError(std::string code, std::string message, std::vector<zarq::base::Error> errs)
      : code_(std::move(code)), message_(std::move(message)), errs_(std::move(errs)) {}

  std::string Code() const override { return code_; }
  std::string Message() const override { return message_; }
  // Reduces the list to the single cause that Unwrap() exposes: none gives null, one is returned
  // itself, and more are folded into a new batch on each call, so two calls return different
  // objects.
  zarq::base::Error OrigErr() const override {
    switch (errs_.size()) {
      case 0:
        return nullptr;
      case 1:
        return errs_[0];
      default:
        // A coded first cause becomes the head of the folded batch and leaves its list: {Inner, a,
        // b} turns into code "Inner" with causes {a, b}.
        if (auto first = std::dynamic_pointer_cast<const CodedError>(errs_[0])) {
          return NewBatchError(first->Code(), first->Message(),
                               std::vector<zarq::base::Error>(errs_.begin() + 1, errs_.end()));
        }
        return NewBatchError("BatchedErrors", "multiple errors occurred", errs_);
    }
  }
  std::vector<zarq::base::Error> OrigErrs() const override { return errs_; }
  std::string Error() const override {
    zarq::base::Error cause;
    // The text joins the causes directly instead of using OrigErr(), so "first" and "second" print
    // as "caused by: first\nsecond" without the folded batch's own heading.
    if (!errs_.empty()) cause = std::make_shared<ErrorList>(errs_);
    return SprintError(code_, message_, "", cause);
  }
  std::string TypeName() const override { return "*zarqerr.baseError"; }

 private:
  std::string code_;
  std::string message_;
  std::vector<zarq::base::Error> errs_;
};

// Inherits both interfaces, whose virtual base leaves a single CodedError part, so a caller can
// reach the status or the list of causes from one object by cast.
class RequestError final : public RequestFailure, public BatchedErrors {
 public:
  RequestError(ErrorPtr err, int status, std::string request_id)
      : err_(std::move(err)), status_(status), request_id_(std::move(request_id)) {}

  std::string Code() const override { return err_ ? err_->Code() : ""; }
  std::string Message() const override { return err_ ? err_->Message() : ""; }
  zarq::base::Error OrigErr() const override { return err_ ? err_->OrigErr() : nullptr; }
  std::string RequestID() const override { return request_id_; }
  int StatusCode() const override { return status_; }
  std::vector<zarq::base::Error> OrigErrs() const override {
    // A wrapped error without causes still yields one (null) element.
    if (auto b = std::dynamic_pointer_cast<const BatchedErrors>(err_)) {
      // Goes to the wrapped list because OrigErr() would return several causes folded into one.
      if (auto errs = b->OrigErrs(); !errs.empty()) return errs;
    }
    return {OrigErr()};
  }
  std::string Error() const override {
    // The label stays when the id is empty, giving "request id: " with nothing after it.
    std::string extra =
        zarq::base::Sprintf("status code: %d, request id: %s", status_, request_id_);
    return SprintError(Code(), Message(), extra, OrigErr());
  }
  std::string TypeName() const override { return "*zarqerr.requestError"; }

 private:
  ErrorPtr err_;
  int status_;
  std::string request_id_;
};

class UnmarshalErr final : public UnmarshalError {
 public:
  UnmarshalErr(ErrorPtr err, std::string bytes) : err_(std::move(err)), bytes_(std::move(bytes)) {}
  std::string Code() const override { return err_->Code(); }
  std::string Message() const override { return err_->Message(); }
  zarq::base::Error OrigErr() const override { return err_->OrigErr(); }
  const std::string& Bytes() const override { return bytes_; }
  std::string Error() const override {
    // Empty bytes dump to an empty string, and SprintError then leaves out the detail line.
    return SprintError(Code(), Message(), HexDump(bytes_), OrigErr());
  }
  std::string TypeName() const override { return "*zarqerr.unmarshalError"; }

 private:
  // Never null, because NewUnmarshalError is the only place that builds this class and it passes
  // the result of New; the methods rely on that.
  ErrorPtr err_;
  std::string bytes_;
};

}  // namespace

std::shared_ptr<const CodedError> New(std::string code, std::string message,
                                      zarq::base::Error cause) {
  std::vector<zarq::base::Error> errs;
  // A null cause is dropped so that the list is empty and OrigErr() returns null.
  if (cause) errs.push_back(std::move(cause));
  return std::make_shared<BaseError>(std::move(code), std::move(message), std::move(errs));
}

std::shared_ptr<const BatchedErrors> NewBatchError(std::string code, std::string message,
                                                   std::vector<zarq::base::Error> causes) {
  return std::make_shared<BaseError>(std::move(code), std::move(message), std::move(causes));
}

std::shared_ptr<const RequestFailure> NewRequestFailure(ErrorPtr err, int status_code,
                                                        std::string request_id) {
  return std::make_shared<RequestError>(std::move(err), status_code, std::move(request_id));
}

std::shared_ptr<const UnmarshalError> NewUnmarshalError(zarq::base::Error cause,
                                                        std::string message, std::string bytes) {
  return std::make_shared<UnmarshalErr>(New("UnmarshalError", std::move(message), std::move(cause)),
                                        std::move(bytes));
}

std::string SprintError(std::string_view code, std::string_view message, std::string_view extra,
                        const zarq::base::Error& cause) {
  std::string out;
  out.append(code).append(": ").append(message);
  if (!extra.empty()) out.append("\n\t").append(extra);
  if (cause) out.append("\ncaused by: ").append(cause->Error());
  return out;
}

std::string HexDump(std::string_view bytes) {
  std::string out;
  char cell[32];
  for (size_t off = 0; off < bytes.size(); off += 16) {
    std::snprintf(cell, sizeof cell, "%08zx  ", off);
    out += cell;
    for (size_t i = 0; i < 16; ++i) {
      if (off + i < bytes.size()) {
        // Without the cast a byte such as 0xff could be sign-extended and print as ffffffff.
        std::snprintf(cell, sizeof cell, "%02x ", static_cast<unsigned char>(bytes[off + i]));
        out += cell;
      } else {
        // Pads a short last row so the character column lines up with full rows.
        out += "   ";
      }
      if (i == 7) out += ' ';
    }
    out += " |";
    for (size_t i = off; i < off + 16 && i < bytes.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(bytes[i]);
      out += (c >= 32 && c <= 126) ? static_cast<char>(c) : '.';
    }
    out += "|\n";
  }
  return out;
}

std::string CodeOf(const zarq::base::Error& err) {
  // An error without a code and a coded error whose code is empty give the same result.
  auto e = zarq::base::As<CodedError>(err);
  return e ? e->Code() : "";
}

}  // namespace zarq::zarqerr
