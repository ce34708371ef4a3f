#include "zarqsdk/zarq/http/httptest/httptest.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "testing/loopback/server.h"

namespace zarq::http::httptest {

struct ScriptedServer::Impl {
  // Its connections run in this project's code: an idle one ends as soon as
  // the server stops, and a thread sanitizer sees that a request and its
  // answer order the script's work before the client's.
  std::unique_ptr<httplib::Server> owned = loopback::NewHttpServer();
  httplib::Server& server = *owned;
  std::thread thread;
  std::mutex mu;
  // Client ports seen so far; requests on one kept-alive connection share a port and so count
  // once.
  std::set<int> ports;
  std::atomic<bool> stopping = false;
};

ScriptedServer::ScriptedServer(Script script, int threads) : impl_(std::make_unique<Impl>()) {
  auto& svr = impl_->server;
  // httplib keeps a worker on a connection while it stays open, so `threads` also bounds how many
  // connections are served at once.
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // An idle connection stays open for a minute, as a service keeps it: the
  // connections the server counts are the ones the client chose to open,
  // however slowly its threads run.
  svr.set_keep_alive_max_count(1000000);
  svr.set_keep_alive_timeout(60);
  svr.set_read_timeout(5, 0);
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  auto handler = [this, script = std::move(script)](const httplib::Request& req,
                                                    httplib::Response& res) {
    ++requests_;
    {
      std::lock_guard lock(impl_->mu);
      impl_->ports.insert(req.remote_port);
    }
    ScriptedRequest sreq;
    sreq.method = req.method;
    sreq.target = req.target;
    sreq.path = req.path;
    sreq.body = req.body;
    sreq.remote_port = req.remote_port;
    for (const auto& [k, v] : req.headers) {
      // httplib itself adds these names for the connection's addresses; the client did not send
      // them, so the script does not see them.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT")
        continue;
      sreq.header.Add(k, v);
    }
    ScriptedResponse out = script(sreq);
    // The delay runs from the script's return and is slept in short slices, so that Stop does not
    // have to wait out a long one.
    auto until = std::chrono::steady_clock::now() + out.delay;
    while (!impl_->stopping && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    res.status = out.status;
    std::string type = "application/octet-stream";
    for (const auto& [k, v] : out.headers) {
      // The type is held back because the body setters below take it as an argument.
      if (CanonicalHeaderKey(k) == "Content-Type")
        type = v;
      else
        res.set_header(k, v);
    }
    if (out.fault == ScriptedResponse::Fault::kEndlessBody) {
      // httplib calls the provider after this handler has returned, so the provider shares
      // ownership of the body. A blank replaces an empty body to give each turn a byte to send.
      auto body = std::make_shared<std::string>(out.body.empty() ? " " : out.body);
      res.set_chunked_content_provider(
          type, [body, impl = impl_.get()](size_t, httplib::DataSink& sink) {
            return !impl->stopping && sink.write(body->data(), body->size());
          });
      return;
    }
    if (out.fault != ScriptedResponse::Fault::kNone) {
      auto body = std::make_shared<std::string>(out.body);
      // The full size is announced but only `cut` bytes follow: a body of 10 bytes with cut_after
      // 4 promises 10 and sends 4.
      size_t cut = std::min(out.cut_after, out.body.size());
      const bool stall = out.fault == ScriptedResponse::Fault::kStallBody;
      res.set_content_provider(
          body->size(), type,
          [body, cut, stall, impl = impl_.get()](size_t offset, size_t, httplib::DataSink& sink) {
            // The first call sends everything up to the cut; the next one arrives with offset
            // equal to `cut` and falls through to the fault.
            if (offset < cut) {
              sink.write(body->data() + offset, cut - offset);
              return true;
            }
            while (stall && !impl->stopping) {
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return false;  // closes the connection with the body unfinished
          });
      return;
    }
    if (!out.body.empty() || res.status != 204) res.set_content(out.body, type);
  };
  // Each registration copies the handler with its script, so state that a script holds by value is
  // separate for each method.
  svr.Get(".*", handler);
  svr.Put(".*", handler);
  svr.Post(".*", handler);
  svr.Delete(".*", handler);
  svr.Patch(".*", handler);
  svr.Options(".*", handler);
  port_ = loopback::Bind(svr, "127.0.0.1");
  // The port is bound before the thread starts, and the constructor returns only once the listener
  // runs, so a client can connect at once.
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ScriptedServer::~ScriptedServer() { Stop(); }

void ScriptedServer::Stop() {
  if (impl_->thread.joinable()) {
    // The flag comes first: the join waits for the workers, and one in a delay or stall ends early
    // only when it sees the flag. A second Stop finds nothing to join.
    impl_->stopping = true;
    impl_->server.stop();
    impl_->thread.join();
  }
}

std::string ScriptedServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

size_t ScriptedServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ports.size();
}

namespace {

// A TCP socket bound to a loopback port the system picks, and the port. No
// test can go on without one: a failure ends the program.
int BoundLoopbackSocket(int flags, int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | flags, 0);
  sockaddr_in addr{};
  // The port stays 0, which makes bind pick a free one; getsockname then writes the choice into
  // the same struct.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("httptest: a loopback port");
    std::abort();
  }
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

int ClosedPort() {
  int port = 0;
  close(BoundLoopbackSocket(0, port));
  return port;
}

ResetServer::ResetServer() {
  fd_ = BoundLoopbackSocket(SOCK_CLOEXEC, port_);
  listen(fd_, 64);
  thread_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++accepted_;
      std::string head;
      char buf[4096];
      // Reads up to the blank line that ends the head; if the client closes or the read fails
      // first, the connection is still reset.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      // Lingering with a timeout of zero makes close send a reset instead of an orderly end.
      linger lg{1, 0};
      setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      close(c);
    }
  });
}

ResetServer::~ResetServer() {
  thread_.request_stop();
  // The stop request alone would not wake a blocked accept; on Linux the shutdown makes it fail,
  // which ends the loop.
  shutdown(fd_, SHUT_RDWR);
  close(fd_);
}

std::string ResetServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace zarq::http::httptest
