// A scripted HTTP server on 127.0.0.1 for tests: every request is answered
// by a script that chooses the status, headers, body, a delay and a body
// cut short or stalled. The server counts
// requests and the distinct connections they came on. ResetServer resets
// every connection before answering.
//
// Thread-safety: the script runs on the server's worker threads, several at
// once; it must guard what it shares.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zarqsdk/zarq/http/header.h"

namespace zarq::http::httptest {

struct ScriptedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  Header header;
  std::string body;
  int remote_port = 0;
};

struct ScriptedResponse {
  // kCutBody: `cut_after` body bytes, then the connection closes.
  // kStallBody: `cut_after` body bytes, then nothing more until the server
  // stops (the connection stays open and silent).
  // kEndlessBody: a chunked body of `body` over and over, until the client
  // goes away or the server stops.
  enum class Fault { kNone, kCutBody, kStallBody, kEndlessBody };
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Waits this long before answering.
  std::chrono::milliseconds delay{0};
  Fault fault = Fault::kNone;
  // With kCutBody or kStallBody: the body bytes sent before the cut.
  size_t cut_after = 0;
};

using Script = std::function<ScriptedResponse(const ScriptedRequest&)>;

class ScriptedServer {
 public:
  explicit ScriptedServer(Script script, int threads = 16);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT".
  std::string URL() const;
  size_t requests() const { return requests_; }
  // Distinct connections that carried at least one request.
  size_t connections() const;
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::atomic<size_t> requests_ = 0;
};

// A value that a test and its script share, read and written under a lock
// on both sides. The lock also shows a thread sanitizer the order that a
// request and its answer give the two sides, which it cannot see through
// the server's sockets. `g->member` holds the lock for the whole
// expression; the lock is recursive, so one expression may use it twice.
template <typename T>
class Guarded {
 public:
  class Access {
   public:
    explicit Access(const Guarded& g) : lock_(g.mu_), value_(&g.value_) {}
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }

   private:
    std::unique_lock<std::recursive_mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded& operator=(T value) {
    *Lock() = std::move(value);
    return *this;
  }
  Access Lock() const { return Access(*this); }
  Access operator->() const { return Lock(); }
  T Get() const { return *Lock(); }

 private:
  mutable std::recursive_mutex mu_;
  mutable T value_{};
};

// A server that reads each request's head and then resets the connection
// (no answer at all).
class ResetServer {
 public:
  ResetServer();
  ~ResetServer();
  std::string URL() const;
  size_t accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<size_t> accepted_ = 0;
  std::jthread thread_;
};

// A closed loopback port (bound once, then released).
int ClosedPort();

}  // namespace zarq::http::httptest
