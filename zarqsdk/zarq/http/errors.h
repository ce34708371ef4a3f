// Transport errors. Their texts follow one layout, because the retry
// classification and later diagnosis read them:
//
//   Post "https://h/": dial tcp 127.0.0.1:443: connect: connection refused
//   ^URLError op+url   ^OpError op net addr   ^cause
//
// Thread-safety: immutable values.
#pragma once

#include <string>

#include "zarqsdk/base/errors/error.h"

namespace zarq::http {

// An error that can tell whether it is a time-out and whether it is temporary.
class NetError {
 public:
  virtual ~NetError() = default;
  virtual bool Timeout() const = 0;
  virtual bool Temporary() const = 0;
};

// Timeout()/Temporary() of an error when it is a NetError, else false.
bool IsTimeout(const zarq::base::Error& err);
bool IsTemporary(const zarq::base::Error& err);

// The failure of one HTTP exchange: `Op "URL": cause`; Op is the method with
// only its first letter in upper case ("Post").
class URLError final : public zarq::base::ErrorBase, public NetError {
 public:
  URLError(std::string op, std::string url, zarq::base::Error err)
      : op_(std::move(op)), url_(std::move(url)), err_(std::move(err)) {}
  std::string Error() const override;
  zarq::base::Error Unwrap() const override { return err_; }
  std::string TypeName() const override { return "*url.Error"; }
  bool Timeout() const override { return IsTimeout(err_); }
  bool Temporary() const override { return IsTemporary(err_); }
  const std::string& Op() const { return op_; }
  const std::string& URL() const { return url_; }
  const zarq::base::Error& Err() const { return err_; }

 private:
  std::string op_;
  std::string url_;
  zarq::base::Error err_;
};

// A failed network operation: `dial tcp 127.0.0.1:80: connect: connection refused`.
class OpError final : public zarq::base::ErrorBase, public NetError {
 public:
  OpError(std::string op, std::string net, std::string addr, zarq::base::Error err)
      : op_(std::move(op)), net_(std::move(net)), addr_(std::move(addr)), err_(std::move(err)) {}
  std::string Error() const override;
  zarq::base::Error Unwrap() const override { return err_; }
  std::string TypeName() const override { return "*net.OpError"; }
  bool Timeout() const override { return IsTimeout(err_); }
  bool Temporary() const override { return IsTemporary(err_); }
  const std::string& Op() const { return op_; }
  const std::string& Addr() const { return addr_; }

 private:
  std::string op_;
  std::string net_;
  std::string addr_;
  zarq::base::Error err_;
};

// A text error with fixed time-out and temporary answers ("i/o timeout",
// "connect: connection refused", "net/http: TLS handshake timeout").
class TransportError final : public zarq::base::ErrorBase, public NetError {
 public:
  TransportError(std::string text, bool timeout, bool temporary)
      : text_(std::move(text)), timeout_(timeout), temporary_(temporary) {}
  std::string Error() const override { return text_; }
  std::string TypeName() const override { return "*net.errorString"; }
  bool Timeout() const override { return timeout_; }
  bool Temporary() const override { return temporary_; }

 private:
  std::string text_;
  bool timeout_;
  bool temporary_;
};

// "i/o timeout" (a time-out, temporary).
zarq::base::Error ErrIOTimeout();
// The transport's own report of a cancelled exchange: "net/http: request canceled".
const zarq::base::Error& ErrRequestCanceled();
// "net/http: request canceled while waiting for connection".
const zarq::base::Error& ErrRequestCanceledConn();

}  // namespace zarq::http
