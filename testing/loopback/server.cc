// These servers run each connection themselves, from the accepted socket to
// its close, on one worker thread, and hand every request to the HTTP
// library's request processing. So the socket of the connection in progress
// is known on its thread, and a fault that resets a connection acts on that
// socket and on nothing else of the process. And every byte a connection
// sends or receives goes through this file's calls, not the library's: a
// thread sanitizer sees the order that a request and its answer give the
// work of the server's and the client's threads.
#include "testing/loopback/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace loopback {
namespace {

thread_local int current_socket = -1;
thread_local const std::string* current_head = nullptr;

class CurrentSocket {
 public:
  explicit CurrentSocket(int fd) { current_socket = fd; }
  ~CurrentSocket() { current_socket = -1; }
  CurrentSocket(const CurrentSocket&) = delete;
  CurrentSocket& operator=(const CurrentSocket&) = delete;
};

int Millis(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

// True when `events` arrive on `fd` within `timeout_ms`.
bool WaitFor(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

void Address(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
               : getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (r != 0) return;
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(serv);
  }
}

// What both kinds of connection share: timeouts, addresses, a read buffer
// (the library reads request heads a byte at a time).
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(int fd, int read_timeout_ms, int write_timeout_ms)
      : fd_(fd), read_timeout_ms_(read_timeout_ms), write_timeout_ms_(write_timeout_ms) {}

  bool is_readable() const override {
    return buffered() > 0 || Pending() || WaitFor(fd_, POLLIN, read_timeout_ms_);
  }
  bool is_writable() const override {
    if (!WaitFor(fd_, POLLOUT, write_timeout_ms_)) return false;
    // A peer that has closed its side gives a readable end of stream.
    if (WaitFor(fd_, POLLIN, 0)) {
      char c;
      if (recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return false;
    }
    return true;
  }
  ssize_t read(char* ptr, size_t size) override {
    if (buffered() == 0) {
      if (!is_readable()) return -1;
      if (size >= sizeof buf_) {
        ssize_t n = Receive(ptr, size);
        if (n > 0) Record(ptr, static_cast<size_t>(n));
        return n;
      }
      ssize_t n = Receive(buf_, sizeof buf_);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, buffered());
    std::memcpy(ptr, buf_ + begin_, n);
    begin_ += n;
    Record(ptr, n);
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return Send(ptr, size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Address(fd_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Address(fd_, false, ip, port);
  }
  socket_t socket() const override { return fd_; }

  // Starts keeping the bytes of the next request head as they are read.
  void BeginRequest() {
    head_.clear();
    in_head_ = true;
  }
  // The head read so far: the request line and the header lines, each with
  // its CR LF, up to the empty line that ends it.
  const std::string& head() const { return head_; }

  // Waits up to `timeout_sec` for the next request; false when none comes,
  // the peer closed, or the server stops.
  bool NextRequest(const std::atomic<socket_t>& listener, time_t timeout_sec) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_sec);
    while (listener != INVALID_SOCKET) {
      if (buffered() > 0 || Pending() || WaitFor(fd_, POLLIN, 50)) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
    }
    return false;
  }

 protected:
  virtual ssize_t Receive(char* ptr, size_t size) = 0;
  virtual ssize_t Send(const char* ptr, size_t size) = 0;
  virtual bool Pending() const { return false; }
  int fd() const { return fd_; }

 private:
  size_t buffered() const { return end_ - begin_; }

  void Record(const char* data, size_t n) {
    if (!in_head_) return;
    head_.append(data, n);
    if (size_t end = head_.find("\r\n\r\n"); end != std::string::npos) {
      head_.resize(end + 4);
      in_head_ = false;
    } else if (head_.size() > kMaxHead) {
      in_head_ = false;  // the library refuses such a head anyway
    }
  }

  static constexpr size_t kMaxHead = 1 << 20;

  int fd_;
  int read_timeout_ms_, write_timeout_ms_;
  char buf_[4096];
  size_t begin_ = 0, end_ = 0;
  std::string head_;
  bool in_head_ = false;
};

class PlainStream final : public ConnectionStream {
 public:
  using ConnectionStream::ConnectionStream;

 private:
  ssize_t Receive(char* ptr, size_t size) override {
    ssize_t n;
    do {
      n = recv(fd(), ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  ssize_t Send(const char* ptr, size_t size) override {
    ssize_t n;
    do {
      n = send(fd(), ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }
};

class TlsStream final : public ConnectionStream {
 public:
  TlsStream(SSL* ssl, int fd, int read_timeout_ms, int write_timeout_ms)
      : ConnectionStream(fd, read_timeout_ms, write_timeout_ms), ssl_(ssl) {}

 private:
  ssize_t Receive(char* ptr, size_t size) override {
    int n = SSL_read(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
    if (n > 0) return n;
    return SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }
  ssize_t Send(const char* ptr, size_t size) override {
    int n = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
    return n > 0 ? n : -1;
  }
  bool Pending() const override { return SSL_pending(ssl_) > 0; }

  SSL* ssl_;
};

// Socket options of an accepted connection: blocking calls bounded by the
// server's timeouts, and every write on the wire at once (no waiting for
// the peer's delayed acknowledgement of the previous one).
void Prepare(int fd, time_t read_sec, time_t read_usec, time_t write_sec, time_t write_usec) {
  timeval rt{static_cast<long>(read_sec), static_cast<long>(read_usec)};
  timeval wt{static_cast<long>(write_sec), static_cast<long>(write_usec)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rt, sizeof rt);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wt, sizeof wt);
  int yes = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

// Requests on one connection until it closes, fails, reaches the keep-alive
// limit or idles past the keep-alive timeout.
template <typename Process>
bool Serve(ConnectionStream& strm, const std::atomic<socket_t>& listener, size_t max_count,
           time_t keep_alive_sec, const Process& process) {
  bool ok = false;
  for (size_t count = max_count; count > 0 && strm.NextRequest(listener, keep_alive_sec); --count) {
    bool closed = false;
    strm.BeginRequest();
    current_head = &strm.head();
    ok = process(count == 1, closed);
    current_head = nullptr;
    if (!ok || closed) break;
  }
  return ok;
}

class HttpServer final : public httplib::Server {
 public:
  HttpServer() { set_tcp_nodelay(true); }

 private:
  bool process_and_close_socket(socket_t sock) override {
    bool ok;
    {
      CurrentSocket current(sock);
      Prepare(sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_);
      PlainStream strm(sock, Millis(read_timeout_sec_, read_timeout_usec_),
                       Millis(write_timeout_sec_, write_timeout_usec_));
      ok = Serve(strm, svr_sock_, keep_alive_max_count_, keep_alive_timeout_sec_,
                 [&](bool close_connection, bool& connection_closed) {
                   return process_request(strm, close_connection, connection_closed, nullptr);
                 });
    }
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return ok;
  }
};

class HttpsServer final : public httplib::SSLServer {
 public:
  HttpsServer(const std::string& cert_file, const std::string& key_file)
      : httplib::SSLServer(cert_file.c_str(), key_file.c_str()) {
    set_tcp_nodelay(true);
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    bool ok = false;
    {
      CurrentSocket current(sock);
      Prepare(sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_);
      SSL* ssl = SSL_new(ssl_context());
      if (ssl != nullptr && SSL_set_fd(ssl, sock) == 1 && SSL_accept(ssl) == 1) {
        TlsStream strm(ssl, sock, Millis(read_timeout_sec_, read_timeout_usec_),
                       Millis(write_timeout_sec_, write_timeout_usec_));
        ok = Serve(strm, svr_sock_, keep_alive_max_count_, keep_alive_timeout_sec_,
                   [&](bool close_connection, bool& connection_closed) {
                     return process_request(strm, close_connection, connection_closed,
                                            [ssl](httplib::Request& req) { req.ssl = ssl; });
                   });
        if (ok) SSL_shutdown(ssl);
      }
      if (ssl != nullptr) SSL_free(ssl);
    }
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return ok;
  }
};

// The listening socket of a server of any kind: a protected member of the
// library's own class.
struct ListeningSocket final : httplib::Server {
  static socket_t Of(httplib::Server& s) { return (s.*(&ListeningSocket::svr_sock_)).load(); }
};

}  // namespace

int Bind(httplib::Server& server, const std::string& host, int port) {
  const int bound =
      port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
  // Listening again on a listening socket changes its backlog.
  if (bound >= 0) ::listen(ListeningSocket::Of(server), SOMAXCONN);
  return bound;
}

std::unique_ptr<httplib::Server> NewHttpServer() { return std::make_unique<HttpServer>(); }

std::unique_ptr<httplib::Server> NewHttpsServer(const std::string& cert_file,
                                                const std::string& key_file) {
  return std::make_unique<HttpsServer>(cert_file, key_file);
}

const std::string* CurrentRequestHead() { return current_head; }

void ResetCurrentConnection() {
  int fd = current_socket;
  if (fd < 0) return;
  // A zero linger time turns the close into a reset; disconnecting sends it
  // now, while the descriptor stays open for its thread to close.
  linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  sockaddr unspec{};
  unspec.sa_family = AF_UNSPEC;
  // Dissolves the connection; the reset is sent when this fails as well.
  (void)connect(fd, &unspec, sizeof unspec);
}

}  // namespace loopback
