// Test helpers of the fake's own tests: a raw HTTP/1.1 client that reports
// exactly what came over the wire (resets, short bodies, timing), and request
// signing through the independent Python signer in testdata/, which runs
// once per test program.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fakezarq/fakezarq.h"

namespace fakezarq::test {

// How long Send waits for an interim "100 Continue".
inline constexpr int kContinueWaitSec = 10;

struct HttpRequest {
  std::string method = "GET";
  std::string host;  // the Host header; empty: "127.0.0.1:<port>"
  std::string path = "/";
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Send the head first and the body only after an interim "100 Continue"
  // (waited for up to kContinueWaitSec).
  bool wait_for_continue = false;
};

struct WireReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool reset = false;      // the peer reset the connection
  bool truncated = false;  // fewer body bytes than Content-Length before the end
  bool interim_continue = false;
  std::chrono::milliseconds first_byte{0};  // from the end of sending to the first byte

  std::string Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return "";
  }
};

inline std::string HeadOf(int port, const HttpRequest& req) {
  std::string host = req.host.empty() ? "127.0.0.1:" + std::to_string(port) : req.host;
  std::string target = req.path + (req.query.empty() ? "" : "?" + req.query);
  std::string out = req.method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  bool has_length = false;
  for (const auto& [n, v] : req.headers) {
    out += n + ": " + v + "\r\n";
    if (n == "Content-Length") has_length = true;
  }
  if (!has_length && (!req.body.empty() || req.method == "PUT" || req.method == "POST")) {
    out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  return out + "Connection: close\r\n\r\n";
}

// Parses what was read; `head` tells that the request was a HEAD.
inline void ParseReply(const std::string& raw, bool head, WireReply& r) {
  size_t pos = 0;
  while (true) {
    size_t end = raw.find("\r\n\r\n", pos);
    if (end == std::string::npos || raw.compare(pos, 9, "HTTP/1.1 ") != 0) return;
    int status = std::atoi(raw.c_str() + pos + 9);
    if (status == 100) {
      r.interim_continue = true;
      pos = end + 4;
      continue;
    }
    r.status = status;
    size_t line = raw.find("\r\n", pos) + 2;
    while (line < end) {
      size_t next = raw.find("\r\n", line);
      std::string h = raw.substr(line, next - line);
      size_t colon = h.find(':');
      std::string value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(h.substr(0, colon), value);
      line = next + 2;
    }
    r.body = head ? "" : raw.substr(end + 4);
    std::string length = r.Header("Content-Length");
    if (!head && !length.empty() && r.body.size() < std::stoull(length)) r.truncated = true;
    return;
  }
}

// A new connection to 127.0.0.1:`port` whose reads wait at most
// `read_timeout_sec`; -1 when it cannot be made.
inline int Connect(int port, int read_timeout_sec) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{read_timeout_sec, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One request on a new connection, read until the peer closes.
inline WireReply Send(int port, const HttpRequest& req) {
  WireReply r;
  constexpr int kReadTimeoutSec = 10;
  const int fd = Connect(port, kReadTimeoutSec);
  if (fd < 0) return r;
  auto send_all = [fd](const std::string& out) {
    for (size_t sent = 0; sent < out.size();) {
      ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  };
  std::string raw;
  char buf[65536];
  auto start = std::chrono::steady_clock::now();
  if (req.wait_for_continue) {
    send_all(HeadOf(port, req));
    timeval wait{kContinueWaitSec, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      raw.append(buf, static_cast<size_t>(n));
      r.first_byte = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
    }
    timeval tv{kReadTimeoutSec, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (raw.starts_with("HTTP/1.1 100")) send_all(req.body);
  } else {
    send_all(HeadOf(port, req) + req.body);
  }
  while (true) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0 && raw.empty() && !req.wait_for_continue) {
      r.first_byte = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
    }
    if (n > 0) {
      raw.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == ECONNRESET) r.reset = true;
    break;
  }
  close(fd);
  ParseReply(raw, req.method == "HEAD", r);
  return r;
}

struct SignOptions {
  Credential cred = TestCredential();
  std::string region = "zi-voro-1";
  std::string service = "kvarn";
  std::optional<int> presign_expires;
  bool unsigned_payload = false;
  std::string time;  // "20240102T030405Z"; empty: now
};

inline std::string HexOf(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The independent Python signer, started on first use and kept for the rest
// of the test program: it reads one request per line and answers each with
// one line. Starting Python per request would cost more than the tests.
class PythonSigner {
 public:
  static PythonSigner& Get() {
    static PythonSigner signer;
    return signer;
  }

  // The signer's answer to `in`; an object with "error" when it has none.
  nlohmann::json Call(const nlohmann::json& in) {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return Failure("the signer did not start");
    std::string line = in.dump() + "\n";
    for (size_t sent = 0; sent < line.size();) {
      ssize_t n = send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Failure("cannot write to the signer");
      sent += static_cast<size_t>(n);
    }
    size_t end;
    while ((end = pending_.find('\n')) == std::string::npos) {
      char buf[65536];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Failure("the signer ended without an answer");
      pending_.append(buf, static_cast<size_t>(n));
    }
    auto out = nlohmann::json::parse(pending_.substr(0, end), nullptr, /*allow_exceptions=*/false);
    pending_.erase(0, end + 1);
    if (out.is_discarded()) return Failure("the signer's answer is not JSON");
    return out;
  }

 private:
  PythonSigner() : owner_(getpid()) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::string script = BX_SOURCE_DIR "/testing/fakezarq/testdata/zarq4_sign.py";
    char* argv[] = {const_cast<char*>(BX_PYTHON3), script.data(), const_cast<char*>("--serve"),
                    nullptr};
    int spawned = posix_spawn(&pid_, BX_PYTHON3, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
      close(fds[0]);
      pid_ = -1;
      return;
    }
    fd_ = fds[0];
  }
  // The signer ends when its input does. A forked child of the test leaves
  // it alone: the descriptor it closes is only its own copy.
  ~PythonSigner() {
    if (fd_ >= 0) close(fd_);
    if (pid_ > 0 && getpid() == owner_) waitpid(pid_, nullptr, 0);
  }

  static nlohmann::json Failure(const std::string& text) { return {{"error", text}}; }

  std::mutex mu_;
  pid_t owner_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string pending_;  // read past the last answer
};

// Signs `req` for the server on `port` with the Python signer: adds the
// signature headers (or the presigned query) and the canonical query.
inline void Sign(HttpRequest& req, int port, const SignOptions& o) {
  nlohmann::json in = {
      {"method", req.method},
      {"host", req.host.empty() ? "127.0.0.1:" + std::to_string(port) : req.host},
      {"path", req.path},
      {"query", req.query},
      {"headers", req.headers},
      {"body_hex", HexOf(req.body)},
      {"access_key", o.cred.access_key_id},
      {"secret", o.cred.secret_access_key},
      {"token", o.cred.session_token},
      {"region", o.region},
      {"service", o.service},
      {"time", o.time},
      {"unsigned_payload", o.unsigned_payload},
      {"presign_expires", o.presign_expires ? nlohmann::json(*o.presign_expires) : nullptr}};
  nlohmann::json out = PythonSigner::Get().Call(in);
  if (out.contains("error")) {
    ADD_FAILURE() << "signer: " << out["error"].get<std::string>();
    return;
  }
  for (const auto& h : out["headers"]) req.headers.emplace_back(h[0], h[1]);
  req.query = out["query"];
}

// The text of the first <Code> element of an error document, or "".
inline std::string Between(const std::string& body, const std::string& tag);
inline std::string CodeOf(const std::string& body) { return Between(body, "Code"); }

// The text of the first <tag> element, or "".
inline std::string Between(const std::string& body, const std::string& tag) {
  size_t at = body.find("<" + tag + ">");
  if (at == std::string::npos) return "";
  at += tag.size() + 2;
  return body.substr(at, body.find("</" + tag + ">", at) - at);
}

// A fake on a free loopback port, with the test credential.
class FakeTest : public ::testing::Test {
 protected:
  void Start(Config config = {}) {
    auto server = StartLocal(std::move(config));
    ASSERT_TRUE(server.has_value()) << zarq::base::ErrorText(server.error());
    fake = std::move(*server);
    std::string endpoint = fake->Endpoint();
    port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
  }
  void SetUp() override { Start(); }

  WireReply Signed(HttpRequest req, const SignOptions& options = {}) {
    Sign(req, port, options);
    return Send(port, req);
  }

  std::unique_ptr<Server> fake;
  int port = 0;
};

}  // namespace fakezarq::test
