// The HTTP transport against the loopback limit, for large bodies.
//
// One in-process loopback server takes uploads (reads and drops the body)
// and serves downloads (a body of the asked size). Three clients move the
// same bytes, in turn, several rounds:
//   - a raw socket pair: one TCP connection over loopback that carries
//     nothing but the body bytes, the loopback limit;
//   - libcurl's easy interface with its default buffers (what the `curl`
//     tool does), the reference client;
//   - the SDK's transport (zarq::http::NewClient), PUT with a body and GET
//     read through the response body.
// Figures: the median throughput of each and the ratios to the raw pair (the
// goal is at least 0.8 for the transport, upload and read).
//
//   transport_bench [--mib N] [--rounds N]
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zarqsdk/zarq/http/http.h"
#include "zarqsdk/zarq/io.h"

namespace {

using Clock = std::chrono::steady_clock;
// Bodies are sent and copied in pieces of at most this size. Pattern() holds exactly this many
// bytes, so any copy out of it has to be capped here too.
constexpr size_t kChunk = 1 << 20;

// Built once, on the first call, and then shared read-only by the server's threads and the
// clients; the language makes that first initialisation thread-safe. The bytes cycle from 'a' to
// 'w': index 22 is 'w' and index 23 is 'a' again.
const std::vector<char>& Pattern() {
  static const std::vector<char> bytes = [] {
    std::vector<char> b(kChunk);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + i % 23);
    return b;
  }();
  return bytes;
}

// send may take only part of the buffer, so the loop advances by what was accepted. MSG_NOSIGNAL
// turns a write to a closed peer into an error return, where SIGPIPE would end the whole bench.
bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Sends `n` bytes of the pattern.
bool SendBody(int fd, size_t n) {
  while (n > 0) {
    // Each piece starts again at the front of the pattern: 2.5 MiB goes out as 1 MiB, 1 MiB and
    // 512 KiB.
    size_t k = std::min(n, kChunk);
    if (!SendAll(fd, Pattern().data(), k)) return false;
    n -= k;
  }
  return true;
}

// Reads and drops `n` bytes (or to the end when n is SIZE_MAX).
size_t Drain(int fd, size_t n, std::vector<char>& buf) {
  size_t got = 0;
  while (got < n) {
    // Never asks for more than is still due, so bytes that follow the body stay in the socket. A
    // close or an error ends the loop early, and the caller sees it as a count below `n`.
    ssize_t r = ::recv(fd, buf.data(), std::min(buf.size(), n - got), 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

int Listen(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so the kernel picks a free one at bind; getsockname below reads it back for
  // the clients.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

// A minimal keep-alive HTTP/1.1 server: "PUT" reads Content-Length bytes and
// answers 200; "GET /<n>" answers with an n-byte body. On a second port, the
// raw peer: the first byte says "u" (the client sends until it closes) or
// "d" followed by a 20-digit size (the server sends that many bytes).
class Server {
 public:
  // Both sockets are listening before any thread starts, so the ports are known once the
  // constructor returns, and a client may connect before the first accept.
  Server() {
    http_fd_ = Listen(&http_port_);
    raw_fd_ = Listen(&raw_port_);
    threads_.emplace_back([this] { Accept(http_fd_, true); });
    threads_.emplace_back([this] { Accept(raw_fd_, false); });
  }
  ~Server() {
    // The order matters: the flag and the shutdowns get the accept loops out of accept4, and
    // joining them first means that conns_ can no longer grow while its threads are joined. A
    // connection thread ends only when its peer closes or a call fails, so clients must have let
    // go of their connections by now.
    stop_ = true;
    ::shutdown(http_fd_, SHUT_RDWR);
    ::shutdown(raw_fd_, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    std::lock_guard lock(mu_);
    for (auto& t : conns_) t.join();
    ::close(http_fd_);
    ::close(raw_fd_);
  }
  uint16_t http_port() const { return http_port_; }
  uint16_t raw_port() const { return raw_port_; }

 private:
  void Accept(int lfd, bool http) {
    while (!stop_) {
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // Replies go out as a small head and then the body, in separate sends; without this, Nagle's
      // algorithm could hold back a short segment until the previous one is acknowledged.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mu_);
      // The thread owns `fd` and closes it whichever way the serving function returns. Finished
      // threads stay in conns_ until the destructor joins them.
      conns_.emplace_back([fd, http] {
        if (http) {
          ServeHTTP(fd);
        } else {
          ServeRaw(fd);
        }
        ::close(fd);
      });
    }
  }

  static void ServeRaw(int fd) {
    std::vector<char> buf(kChunk);
    char kind = 0;
    if (::recv(fd, &kind, 1, MSG_WAITALL) != 1) return;
    if (kind == 'u') {
      // The upload has no stated length: the client's shutdown of its sending side marks the end.
      // The answer goes out only after that, so it tells the client that everything was read.
      Drain(fd, SIZE_MAX, buf);
      SendAll(fd, "k", 1);
    } else {
      // Twenty digits and a terminating zero for strtoull; 20 digits are enough for the largest
      // 64-bit size.
      char digits[21] = {};
      if (::recv(fd, digits, 20, MSG_WAITALL) != 20) return;
      SendBody(fd, std::strtoull(digits, nullptr, 10));
    }
  }

  static void ServeHTTP(int fd) {
    std::vector<char> buf(kChunk);
    std::string head;
    while (true) {
      size_t end;
      // `head` may already hold the start of the next request from the previous turn, so it is
      // searched before anything is received.
      while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        ssize_t r = ::recv(fd, buf.data(), 64 * 1024, 0);
        if (r <= 0) return;
        head.append(buf.data(), static_cast<size_t>(r));
      }
      std::string_view h(head.data(), end + 4);
      size_t body_len = 0;
      // Only these two spellings are matched. With neither present the body counts as empty, so a
      // client has to state its length.
      for (std::string_view key : {"Content-Length: ", "content-length: "}) {
        if (size_t at = h.find(key); at != std::string_view::npos) {
          body_len = std::strtoull(h.data() + at + key.size(), nullptr, 10);
        }
      }
      bool get = h.starts_with("GET /");
      // For "GET /268435456 HTTP/1.1" the number starts at offset 5 and strtoull stops at the
      // space.
      size_t n = get ? std::strtoull(h.data() + 5, nullptr, 10) : 0;
      std::string rest = head.substr(end + 4);
      // Part of the body may have arrived with the head. With a 100-byte body and 30 bytes here,
      // 70 are drained and `head` becomes empty; with 130 here, none are drained and the last 30
      // begin the next request. `h` points into `head`, so it must not be used after the
      // assignment below.
      size_t have = std::min(rest.size(), body_len);
      Drain(fd, body_len - have, buf);
      head = rest.substr(have);
      if (get) {
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
        if (!SendAll(fd, reply.data(), reply.size()) || !SendBody(fd, n)) return;
      } else {
        constexpr std::string_view kOK = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        if (!SendAll(fd, kOK.data(), kOK.size())) return;
      }
    }
  }

  int http_fd_ = -1, raw_fd_ = -1;
  uint16_t http_port_ = 0, raw_port_ = 0;
  std::atomic<bool> stop_ = false;
  std::vector<std::thread> threads_;
  // Guards conns_, which both accept loops append to.
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double RawUpload(const Server& s, size_t n) {
  auto t0 = Clock::now();
  int fd = Connect(s.raw_port());
  SendAll(fd, "u", 1);
  SendBody(fd, n);
  ::shutdown(fd, SHUT_WR);
  // Waits for the server's answer, so that the time covers the server's reading and not just the
  // copy into socket buffers.
  char ack;
  ::recv(fd, &ack, 1, MSG_WAITALL);
  ::close(fd);
  return Seconds(Clock::now() - t0);
}

double RawDownload(const Server& s, size_t n) {
  std::vector<char> buf(kChunk);
  auto t0 = Clock::now();
  int fd = Connect(s.raw_port());
  // 'd', 20 digits and the terminating zero that snprintf writes; only the first 21 bytes are
  // sent. 268435456 becomes "d00000000000268435456".
  char req[22];
  std::snprintf(req, sizeof req, "d%020zu", n);
  SendAll(fd, req, 21);
  size_t got = Drain(fd, n, buf);
  ::close(fd);
  if (got != n) std::fprintf(stderr, "raw download: %zu of %zu bytes\n", got, n);
  return Seconds(Clock::now() - t0);
}

struct CurlSource {
  size_t left;
};

// Returning 0, once `left` is used up, is how libcurl learns that the body has ended.
size_t CurlRead(char* p, size_t size, size_t nmemb, void* ud) {
  auto* src = static_cast<CurlSource*>(ud);
  size_t k = std::min({size * nmemb, src->left, kChunk});
  std::memcpy(p, Pattern().data(), k);
  src->left -= k;
  return k;
}

size_t CurlWrite(char*, size_t size, size_t nmemb, void* ud) {
  *static_cast<size_t*>(ud) += size * nmemb;
  // Any other count would make libcurl abort the transfer with a write error.
  return size * nmemb;
}

double CurlUpload(const Server& s, size_t n) {
  CURL* e = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(s.http_port()) + "/up";
  CurlSource src{n};
  size_t sink = 0;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(e, CURLOPT_READFUNCTION, &CurlRead);
  curl_easy_setopt(e, CURLOPT_READDATA, &src);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  // With the size known libcurl sends Content-Length, which ServeHTTP needs to find the end of the
  // body.
  curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(n));
  // A header name without a value removes the header. ServeHTTP never sends "100 Continue", so
  // with Expect in place libcurl would wait for it before sending the body. The list must live
  // until the transfer is over.
  curl_slist* h = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
  auto t0 = Clock::now();
  CURLcode rc = curl_easy_perform(e);
  double t = Seconds(Clock::now() - t0);
  if (rc != CURLE_OK) std::fprintf(stderr, "curl upload: %s\n", curl_easy_strerror(rc));
  curl_slist_free_all(h);
  curl_easy_cleanup(e);
  return t;
}

double CurlDownload(const Server& s, size_t n) {
  CURL* e = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(s.http_port()) + "/" + std::to_string(n);
  size_t got = 0;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &got);
  auto t0 = Clock::now();
  CURLcode rc = curl_easy_perform(e);
  double t = Seconds(Clock::now() - t0);
  if (rc != CURLE_OK || got != n) std::fprintf(stderr, "curl download: %zu of %zu\n", got, n);
  curl_easy_cleanup(e);
  return t;
}

// A body of `n` pattern bytes.
class PatternBody final : public zarq::Reader {
 public:
  explicit PatternBody(size_t n) : left_(n) {}
  zarq::ReadResult Read(std::span<char> buf) override {
    // The end is reported by a call of its own with no bytes, after the last data. A body cannot
    // be rewound, so each request needs a new one.
    if (left_ == 0) return {0, zarq::ErrEOF()};
    size_t k = std::min({buf.size(), left_, kChunk});
    std::memcpy(buf.data(), Pattern().data(), k);
    left_ -= k;
    return {k, nullptr};
  }

 private:
  size_t left_;
};

double SdkUpload(zarq::http::Client& c, const Server& s, size_t n) {
  zarq::http::Request r;
  r.Method = "PUT";
  r.URL = *zarq::http::URL::Parse("http://127.0.0.1:" + std::to_string(s.http_port()) + "/up");
  r.Body = std::make_shared<PatternBody>(n);
  r.ContentLength = static_cast<int64_t>(n);
  auto t0 = Clock::now();
  auto resp = c.Do(r);
  if (!resp) {
    std::fprintf(stderr, "sdk upload: %s\n", zarq::base::ErrorText(resp.error()).c_str());
  } else {
    zarq::ReadAll(*(*resp)->Body);
    (*resp)->Body->Close();
  }
  return Seconds(Clock::now() - t0);
}

double SdkDownload(zarq::http::Client& c, const Server& s, size_t n) {
  zarq::http::Request r;
  r.Method = "GET";
  r.URL = *zarq::http::URL::Parse("http://127.0.0.1:" + std::to_string(s.http_port()) + "/" +
                                  std::to_string(n));
  std::vector<char> buf(256 * 1024);
  auto t0 = Clock::now();
  auto resp = c.Do(r);
  size_t got = 0;
  if (resp) {
    while (true) {
      auto [k, err] = (*resp)->Body->Read(buf);
      // Counted before the error is looked at, since a read may return its last bytes together
      // with the end.
      got += k;
      if (err) break;
    }
    (*resp)->Body->Close();
  }
  double t = Seconds(Clock::now() - t0);
  if (got != n) std::fprintf(stderr, "sdk download: %zu of %zu\n", got, n);
  return t;
}

// Sorts its own copy and needs at least one sample. Seven samples give the fourth smallest; an
// even count gives the upper of the two middle ones.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 256;
  int rounds = 7;
  // Arguments are taken as name and value pairs; unknown names and a last argument without a value
  // are ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--mib") mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  const size_t n = mib << 20;
  // Called before Server starts its threads, as libcurl's global set-up is not thread-safe
  // everywhere.
  curl_global_init(CURL_GLOBAL_ALL);
  Server server;
  auto client = zarq::http::NewClient();

  std::vector<double> t[6];  // raw, curl, sdk; upload then download
  // The clients take turns within each round, so a slow spell of the machine falls on all of them
  // and not on one.
  for (int r = 0; r < rounds; ++r) {
    t[0].push_back(RawUpload(server, n));
    t[1].push_back(CurlUpload(server, n));
    t[2].push_back(SdkUpload(*client, server, n));
    t[3].push_back(RawDownload(server, n));
    t[4].push_back(CurlDownload(server, n));
    t[5].push_back(SdkDownload(*client, server, n));
  }
  // Decimal megabytes, though the size is given in MiB: 256 MiB in 0.1 s is 2684 MB/s.
  auto mbps = [&](int i) { return static_cast<double>(n) / Median(t[i]) / 1e6; };
  std::printf("%zu MiB over loopback, median of %d rounds (MB/s)\n", mib, rounds);
  std::printf("%-10s %12s %12s %12s\n", "", "raw socket", "libcurl", "transport");
  std::printf("%-10s %12.0f %12.0f %12.0f\n", "upload", mbps(0), mbps(1), mbps(2));
  std::printf("%-10s %12.0f %12.0f %12.0f\n", "read", mbps(3), mbps(4), mbps(5));
  std::printf("ratio upload transport / raw socket:   %.2f (goal >= 0.8; libcurl %.2f)\n",
              mbps(2) / mbps(0), mbps(1) / mbps(0));
  std::printf("ratio read transport / raw socket:     %.2f (goal >= 0.8; libcurl %.2f)\n",
              mbps(5) / mbps(3), mbps(4) / mbps(3));
  // Released while the server still runs, because ~Server waits for connection threads that a
  // still open connection would keep in recv.
  client.reset();
  curl_global_cleanup();
  return 0;
}
