/*
 * Classifies errors as time-outs or temporary, builds the texts of the wrapping errors and hands
 * out shared error objects. A wrapper puts the same question to its cause, so the answer comes
 * from further down the chain.
 */
#include "zarqsdk/zarq/http/errors.h"

#include "zarqsdk/base/strfmt/strfmt.h"

namespace zarq::http {

bool IsTimeout(const zarq::base::Error& err) {
  // A null err fails this cast and the check below, giving false. A deadline error is matched by
  // type name, so it need not be a NetError.
  if (auto n = std::dynamic_pointer_cast<const NetError>(err)) return n->Timeout();
  return err && err->TypeName() == "context.deadlineExceededError";
}

bool IsTemporary(const zarq::base::Error& err) {
  if (auto n = std::dynamic_pointer_cast<const NetError>(err)) return n->Temporary();
  return err && err->TypeName() == "context.deadlineExceededError";
}

std::string URLError::Error() const {
  return op_ + " " + zarq::base::strfmt::Quote(url_) + ": " + zarq::base::ErrorText(err_);
}

std::string OpError::Error() const {
  std::string out = op_;
  if (!net_.empty()) out += " " + net_;
  if (!addr_.empty()) out += " " + addr_;
  return out + ": " + zarq::base::ErrorText(err_);
}

zarq::base::Error ErrIOTimeout() {
  // Built once, on the first call; later calls return the same object.
  static const zarq::base::Error e = std::make_shared<TransportError>("i/o timeout", true, true);
  return e;
}

const zarq::base::Error& ErrRequestCanceled() {
  static const zarq::base::Error e =
      std::make_shared<TransportError>("net/http: request canceled", false, false);
  return e;
}

const zarq::base::Error& ErrRequestCanceledConn() {
  static const zarq::base::Error e = std::make_shared<TransportError>(
      "net/http: request canceled while waiting for connection", false, false);
  return e;
}

}  // namespace zarq::http
