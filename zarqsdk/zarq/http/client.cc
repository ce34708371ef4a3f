// The libcurl transport.
//
// Every exchange runs on the calling thread: Do/RoundTrip drive the transfer
// until the response headers are in, and the response body drives it further
// as it is read. No thread of the transport ever touches a caller's buffer.
//
// Connection reuse: a pool slot is one curl multi handle (which caches the
// connection) and one easy handle. A slot serves one host (scheme, host,
// port) at a time; after a complete exchange it goes back to that host's
// idle list, so the next exchange with the host reuses the live connection.
// An exchange that ended early (error, cancellation, body closed unread)
// drops its slot and with it the connection. The slots of a client share
// its TLS sessions and name lookups, so a connection made anew (a second
// one to a host, or one after the peer closed an idle one) resumes a TLS
// session instead of a full handshake.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "zarqsdk/base/errors/errno_text.h"
#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/zarq/http/http.h"

namespace zarq::http {
namespace {

using Clock = std::chrono::steady_clock;
// What arrives while no read waits (before the first, between reads) is
// kept up to this much, then the transfer pauses until the next read: a
// small body completes with its head (and its connection goes back to the
// pool at once), a large one goes mostly straight into the reader's buffers.
constexpr size_t kMaxBuffered = 64 * 1024;
constexpr size_t kReceiveBuffer = 256 * 1024;
constexpr size_t kUploadBuffer = 512 * 1024;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

std::string MethodOp(const std::string& method) {
  std::string op = method.empty() ? "Get" : method;
  for (size_t i = 0; i < op.size(); ++i) {
    op[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(op[i]))
                                     : std::tolower(static_cast<unsigned char>(op[i])));
  }
  return op;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Whether `s` is `lower` (lower case) but for the case of its letters.
bool EqualsFold(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != lower[i]) return false;
  }
  return true;
}

// `s` without the blanks before it and the blanks and line end after it.
std::string_view TrimSpace(std::string_view s) {
  size_t e = s.find_last_not_of(" \t\r\n");
  if (e == std::string_view::npos) return {};
  return s.substr(0, e + 1).substr(s.find_first_not_of(" \t"));
}

// "https://host:443": what tells the pools of a client apart.
std::string HostKey(const URL& u) {
  std::string key = Lower(u.Scheme);
  const std::string port = u.Port();
  key += "://";
  key += Lower(u.Hostname());
  key += ':';
  key += !port.empty() ? port : key.starts_with("https:") ? "443" : "80";
  return key;
}

// One pooled (multi, easy) pair.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string key;
  bool attached = false;
  // The options that are the same for every exchange of the client are set
  // (once, on the slot's first exchange).
  bool configured = false;

  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    if (attached) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

class Pool {
 public:
  explicit Pool(int max_idle_per_host) : max_idle_(std::max(0, max_idle_per_host)) {}

  std::unique_ptr<Slot> Take(const std::string& key) {
    {
      std::lock_guard lock(mu_);
      auto it = idle_.find(key);
      if (it != idle_.end() && !it->second.empty()) {
        auto slot = std::move(it->second.back());
        it->second.pop_back();
        return slot;
      }
    }
    auto slot = std::make_unique<Slot>();
    slot->key = key;
    return slot;
  }

  void Put(std::unique_ptr<Slot> slot) {
    std::unique_ptr<Slot> drop;
    {
      std::lock_guard lock(mu_);
      auto& list = idle_[slot->key];
      if (static_cast<int>(list.size()) < max_idle_) {
        list.push_back(std::move(slot));
      } else {
        drop = std::move(slot);
      }
    }
  }

 private:
  std::mutex mu_;
  int max_idle_;
  std::map<std::string, std::vector<std::unique_ptr<Slot>>> idle_;
};

// The header lines of one exchange as libcurl reads them: a list of its
// curl_slist nodes (libcurl only reads the list), the nodes in one array
// and their texts in one buffer, instead of two allocations a line
// (curl_slist_append and its copy of the text).
class HeaderLines {
 public:
  // Adds the line made of the pieces.
  void Add(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    starts_.push_back(text_.size());
    text_.append(a).append(b).append(c).push_back('\0');
  }
  // The list, valid while nothing is added.
  curl_slist* List() {
    nodes_.resize(starts_.size());
    for (size_t i = 0; i < nodes_.size(); ++i) {
      nodes_[i].data = text_.data() + starts_[i];
      nodes_[i].next = i + 1 < nodes_.size() ? &nodes_[i + 1] : nullptr;
    }
    return nodes_.empty() ? nullptr : nodes_.data();
  }

 private:
  std::string text_;
  std::vector<size_t> starts_;
  std::vector<curl_slist> nodes_;
};

// What a context callback may wake; cleared before the multi handle goes away.
struct WakeTarget {
  std::mutex mu;
  CURLM* multi = nullptr;
};

class ClientImpl;

// One exchange. The request is read while RoundTrip runs (Start and
// TakeResponse take it); what the exchange needs beyond it, while the body
// is read, it keeps: the body being sent, the context, the host's name.
class Transfer {
 public:
  Transfer(std::shared_ptr<const ClientImpl> client, const Request& req);
  ~Transfer() { Release(false); }

  // Sends the request and waits for the response headers.
  zarq::base::Error Start(const Request& req);
  std::shared_ptr<Response> TakeResponse(const Request& req);
  ReadResult ReadBody(std::span<char> buf);
  zarq::base::Error Close();

 private:
  static size_t WriteCb(char* p, size_t size, size_t n, void* ud);
  static size_t HeaderCb(char* p, size_t size, size_t n, void* ud);
  static size_t ReadCb(char* p, size_t size, size_t n, void* ud);
  static int PrereqCb(void* ud, char*, char*, int, int);
  static curl_socket_t OpenSocketCb(void* ud, curlsocktype, struct curl_sockaddr* addr);

  // The client's options, once per slot: they never change.
  void ConfigureSlot();
  // What is this exchange's own.
  zarq::base::Error Configure(const Request& req);
  zarq::base::Error Pump(const std::function<bool()>& enough);
  zarq::base::Error CheckLimits();
  zarq::base::Error MapFailure(CURLcode code);
  zarq::base::Error Wrap(zarq::base::Error err) const {
    return std::make_shared<URLError>(op_, url_text_, std::move(err));
  }
  void Release(bool reusable);
  std::string Peer() const;

  std::shared_ptr<const ClientImpl> client_;
  std::shared_ptr<Reader> body_;  // what is sent; null for no body
  Context ctx_;
  std::optional<Context> send_ctx_;  // none: nothing stops a send
  std::string scheme_;
  std::string hostname_;
  std::string op_;
  std::string url_text_;
  std::unique_ptr<Slot> slot_;
  HeaderLines headers_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  // Made only for a context that can be done (the background one never is).
  std::shared_ptr<WakeTarget> wake_;
  Context::Registration ctx_reg_;

  // Progress.
  Clock::time_point start_;
  std::optional<Clock::time_point> connected_at_;
  std::optional<Clock::time_point> sent_at_;
  std::string dial_addr_;
  bool dialed_ = false;
  bool headers_done_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  zarq::base::Error upload_err_;
  zarq::base::Error body_err_;
  bool closed_ = false;
  bool paused_ = false;

  // Response.
  std::shared_ptr<Response> resp_ = std::make_shared<Response>();
  std::string pending_;
  size_t pending_off_ = 0;
  // While ReadBody waits for data: the caller's buffer, which the write
  // callback fills first (bytes beyond it go to pending_). Cleared before
  // ReadBody returns, so nothing writes into it afterwards.
  std::span<char> direct_;
  size_t direct_n_ = 0;
};

class TransferBody final : public ReadCloser {
 public:
  explicit TransferBody(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  ReadResult Read(std::span<char> buf) override { return t_->ReadBody(buf); }
  zarq::base::Error Close() override { return t_->Close(); }

 private:
  std::unique_ptr<Transfer> t_;
};

// What the easy handles of one client share (TLS sessions, name lookups),
// under one lock per kind of data.
class Share {
 public:
  Share() : share_(curl_share_init()) {
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Share() {
    if (share_) curl_share_cleanup(share_);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* get() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* ud) {
    static_cast<Share*>(ud)->MutexOf(data).lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* ud) {
    static_cast<Share*>(ud)->MutexOf(data).unlock();
  }
  std::mutex& MutexOf(curl_lock_data data) {
    const size_t i = static_cast<size_t>(data);
    return mu_[i < kKinds ? i : 0];
  }

  static constexpr size_t kKinds = CURL_LOCK_DATA_LAST;
  CURLSH* share_;
  std::mutex mu_[kKinds];
};

class ClientImpl final : public Client, public std::enable_shared_from_this<ClientImpl> {
 public:
  explicit ClientImpl(ClientOptions options)
      : options_(std::move(options)), pool_(options_.MaxIdleConnsPerHost) {
    GlobalInit();
    for (const auto& c : options_.ConnectTo)
      connect_to_ = curl_slist_append(connect_to_, c.c_str());
  }
  ~ClientImpl() override { curl_slist_free_all(connect_to_); }

  std::expected<std::shared_ptr<Response>, zarq::base::Error> RoundTrip(
      const Request& req) override;
  std::expected<std::shared_ptr<Response>, zarq::base::Error> Do(const Request& req) override;

  const ClientOptions& options() const { return options_; }
  Pool& pool() const { return pool_; }
  curl_slist* connect_to() const { return connect_to_; }
  CURLSH* share() const { return share_.get(); }

 private:
  ClientOptions options_;
  // Before the pool: the slots' easy handles use it until they are gone.
  Share share_;
  mutable Pool pool_;
  curl_slist* connect_to_ = nullptr;
};

Transfer::Transfer(std::shared_ptr<const ClientImpl> client, const Request& req)
    : client_(std::move(client)),
      body_(req.Body),
      ctx_(req.Ctx),
      send_ctx_(req.SendCtx),
      scheme_(req.URL.Scheme),
      hostname_(req.URL.Hostname()),
      op_(MethodOp(req.Method)) {
  if (req.URL.Fragment.empty()) {
    url_text_ = req.URL.String();
  } else {
    URL u = req.URL;
    u.Fragment.clear();
    url_text_ = u.String();
  }
}

size_t Transfer::WriteCb(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (!t->direct_.empty() && t->pending_off_ >= t->pending_.size()) {
    const size_t room = t->direct_.size() - t->direct_n_;
    if (len <= room) {
      std::memcpy(t->direct_.data() + t->direct_n_, p, len);
      t->direct_n_ += len;
      return len;
    }
    if (t->direct_n_ > 0) {
      // The reader has its bytes; this piece waits in libcurl for its next
      // read instead of being copied twice.
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // A piece larger than the reader's buffer: the rest waits here.
    std::memcpy(t->direct_.data(), p, room);
    t->direct_n_ = room;
    t->pending_.clear();
    t->pending_off_ = 0;
    t->pending_.append(p + room, len - room);
    return len;
  }
  if (t->pending_.size() - t->pending_off_ >= kMaxBuffered) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->pending_off_ > 0 && t->pending_off_ == t->pending_.size()) {
    t->pending_.clear();
    t->pending_off_ = 0;
  }
  t->pending_.append(p, len);
  return len;
}

size_t Transfer::HeaderCb(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  std::string_view line(p, len);
  if (t->headers_done_) return len;  // trailers
  if (line.starts_with("HTTP/")) {
    Response& r = *t->resp_;
    r.Header = Header();
    const std::string_view text = TrimSpace(line);
    const size_t sp = text.find(' ');
    r.Proto = text.substr(0, sp);
    r.Status = sp == std::string_view::npos ? std::string_view() : TrimSpace(text.substr(sp + 1));
    r.StatusCode = std::atoi(r.Status.c_str());
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    int code = t->resp_->StatusCode;
    if (code >= 200 || code == 101) t->headers_done_ = true;
    return len;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp_->Header.Add(line.substr(0, colon), std::string(TrimSpace(line.substr(colon + 1))));
  }
  return len;
}

size_t Transfer::ReadCb(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::span<char> buf(p, size * n);
  for (int tries = 0; tries < 100; ++tries) {
    auto [got, err] = t->body_->Read(buf);
    if (got > 0) return got;
    if (IsEOF(err)) {
      t->sent_at_ = Clock::now();
      return 0;
    }
    if (err) {
      t->upload_err_ = err;
      return CURL_READFUNC_ABORT;
    }
  }
  t->upload_err_ = ErrNoProgress();
  return CURL_READFUNC_ABORT;
}

int Transfer::PrereqCb(void* ud, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(ud);
  // Called before every send of the request, the library's own resends too.
  if (t->send_ctx_) {
    if (zarq::base::Error stop = t->send_ctx_->Err()) {
      t->upload_err_ = std::move(stop);
      return CURL_PREREQFUNC_ABORT;
    }
  }
  t->connected_at_ = Clock::now();
  if (!t->body_) t->sent_at_ = t->connected_at_;
  return CURL_PREREQFUNC_OK;
}

curl_socket_t Transfer::OpenSocketCb(void* ud, curlsocktype, struct curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(ud);
  char ip[INET6_ADDRSTRLEN] = {};
  if (addr->family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr->addr);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    t->dial_addr_ = std::string(ip) + ":" + std::to_string(ntohs(in->sin_port));
  } else if (addr->family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr->addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    t->dial_addr_ = "[" + std::string(ip) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  t->dialed_ = true;
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

void Transfer::ConfigureSlot() {
  const ClientOptions& o = client_->options();
  CURL* e = slot_->easy;
  auto ms = [](ClientOptions::Duration d) { return static_cast<long>(d.count()); };
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::WriteCb);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::HeaderCb);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::PrereqCb);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OpenSocketCb);
  curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::ReadCb);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // Large bodies move in large pieces: libcurl's defaults (16 KiB received,
  // 64 KiB sent per call) cost a callback and a system call per piece.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kReceiveBuffer));
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kUploadBuffer));
  // Only sent with a request that asks for "100-continue" itself.
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, ms(o.ExpectContinueTimeout));
  if (o.KeepAlive.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    long secs = std::max<long>(1, static_cast<long>(o.KeepAlive.count() / 1000));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
  }
  if (o.IdleConnTimeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                     std::max<long>(1, static_cast<long>(o.IdleConnTimeout.count() / 1000)));
  }
  long connect_ms = ms(o.DialTimeout) + ms(o.TLSHandshakeTimeout);
  if (o.DialTimeout.count() > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect_ms + 1000);
  if (!o.ProxyFromEnvironment) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  }
  if (!o.CABundlePEM.empty()) {
    curl_blob blob{const_cast<char*>(o.CABundlePEM.data()), o.CABundlePEM.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    // The bundle is the only trust: no built-in certificate folder besides.
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  if (!o.ClientCertPEM.empty()) {
    curl_blob cert{const_cast<char*>(o.ClientCertPEM.data()), o.ClientCertPEM.size(),
                   CURL_BLOB_NOCOPY};
    curl_blob key{const_cast<char*>(o.ClientKeyPEM.data()), o.ClientKeyPEM.size(),
                  CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (client_->connect_to()) curl_easy_setopt(e, CURLOPT_CONNECT_TO, client_->connect_to());
  if (client_->share()) curl_easy_setopt(e, CURLOPT_SHARE, client_->share());
  slot_->configured = true;
}

zarq::base::Error Transfer::Configure(const Request& req) {
  CURL* e = slot_->easy;
  if (!slot_->configured) ConfigureSlot();
  curl_easy_setopt(e, CURLOPT_URL, url_text_.c_str());
  // The callbacks' data and the error text are this exchange's.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_READDATA, this);

  // Headers: exactly the request's, plus framing.
  const std::string& host = req.Host.empty() ? req.URL.Host : req.Host;
  if (zarq::base::Error bad = CheckHost(host)) return bad;
  headers_.Add("Host: ", host);
  bool has_expect = false;
  bool has_accept = false;
  if (zarq::base::Error bad = CheckHeader(req.Header)) return bad;
  for (const auto& [key, values] : req.Header.map()) {
    // Every name is a token (CheckHeader): its canonical form is the name
    // but for the case of its letters.
    if (EqualsFold(key, "host") || EqualsFold(key, "content-length") ||
        EqualsFold(key, "transfer-encoding") || EqualsFold(key, "trailer"))
      continue;
    const bool expect = EqualsFold(key, "expect");
    const bool accept = EqualsFold(key, "accept");
    for (const auto& v : values) {
      const std::string_view value = TrimSpace(v);
      has_expect |= expect;
      has_accept |= accept;
      if (value.empty()) {
        headers_.Add(key, ";");
      } else {
        headers_.Add(key, ": ", value);
      }
    }
  }
  if (!has_accept) headers_.Add("Accept:");
  if (!has_expect) headers_.Add("Expect:");
  // The method, set whole every time: the handle keeps what the slot's
  // last exchange set. libcurl copies the custom method.
  const std::string method = req.Method.empty() ? "GET" : req.Method;
  if (req.Body) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(req.ContentLength > 0 ? req.ContentLength : -1));
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method == "GET" ? nullptr : method.c_str());
    if (method == "POST" || method == "PUT" || method == "PATCH") {
      headers_.Add("Content-Length: 0");
    }
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_.List());
  return nullptr;
}

zarq::base::Error Transfer::Start(const Request& req) {
  if (!EqualsFold(req.URL.Scheme, "http") && !EqualsFold(req.URL.Scheme, "https")) {
    return Wrap(zarq::base::NewError("unsupported protocol scheme " +
                                     zarq::base::strfmt::Quote(req.URL.Scheme)));
  }
  if (req.URL.Host.empty()) return Wrap(zarq::base::NewError("http: no Host in request URL"));
  if (ctx_.Done()) return Wrap(ctx_.Err());
  slot_ = client_->pool().Take(HostKey(req.URL));
  if (!slot_->multi || !slot_->easy)
    return Wrap(zarq::base::NewError("net/http: cannot create transfer"));
  if (auto err = Configure(req)) return Wrap(err);
  start_ = Clock::now();
  if (!(ctx_ == Background())) {
    wake_ = std::make_shared<WakeTarget>();
    wake_->multi = slot_->multi;
    ctx_reg_ = ctx_.OnDone([wake = wake_] {
      std::lock_guard lock(wake->mu);
      if (wake->multi) curl_multi_wakeup(wake->multi);
    });
  }
  if (curl_multi_add_handle(slot_->multi, slot_->easy) != CURLM_OK) {
    return Wrap(zarq::base::NewError("net/http: cannot start transfer"));
  }
  slot_->attached = true;
  if (auto err = Pump([this] { return headers_done_; })) {
    Release(false);
    return Wrap(err);
  }
  if (!headers_done_) {
    zarq::base::Error err = MapFailure(result_);
    Release(false);
    return Wrap(err ? err : ErrEOF());
  }
  return nullptr;
}

zarq::base::Error Transfer::Pump(const std::function<bool()>& enough) {
  while (true) {
    if (paused_) {
      paused_ = false;
      curl_easy_pause(slot_->easy, CURLPAUSE_CONT);
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(slot_->multi, &running);
    if (mc != CURLM_OK)
      return zarq::base::NewError(std::string("net/http: ") + curl_multi_strerror(mc));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(slot_->multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == slot_->easy) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    if (done_) {
      if (result_ == CURLE_OK && headers_done_) Release(true);
      return nullptr;
    }
    if (enough()) return nullptr;
    if (ctx_.Done()) return ctx_.Err();
    if (auto err = CheckLimits()) return err;
    curl_multi_poll(slot_->multi, nullptr, 0, 100, nullptr);
  }
}

zarq::base::Error Transfer::CheckLimits() {
  const ClientOptions& o = client_->options();
  auto now = Clock::now();
  if (!headers_done_ && !connected_at_) {
    curl_off_t tcp_us = 0;
    curl_easy_getinfo(slot_->easy, CURLINFO_CONNECT_TIME_T, &tcp_us);
    if (tcp_us == 0 && o.DialTimeout.count() > 0 && now - start_ > o.DialTimeout) {
      if (!dialed_) {
        return std::make_shared<OpError>(
            "dial", "tcp", "",
            std::make_shared<TransportError>("lookup " + hostname_ + ": i/o timeout", true, true));
      }
      return std::make_shared<OpError>("dial", "tcp", dial_addr_, ErrIOTimeout());
    }
    if (tcp_us > 0 && EqualsFold(scheme_, "https") && o.TLSHandshakeTimeout.count() > 0 &&
        now - start_ - std::chrono::microseconds(tcp_us) > o.TLSHandshakeTimeout) {
      return std::make_shared<TransportError>("net/http: TLS handshake timeout", true, true);
    }
  }
  if (!headers_done_ && sent_at_ && o.ResponseHeaderTimeout.count() > 0 &&
      now - *sent_at_ > o.ResponseHeaderTimeout) {
    return std::make_shared<TransportError>("net/http: timeout awaiting response headers", true,
                                            true);
  }
  if (o.Timeout.count() > 0 && now - start_ > o.Timeout) {
    return std::make_shared<TransportError>(
        headers_done_
            ? "context deadline exceeded (Client.Timeout or context cancellation while reading "
              "body)"
            : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
        true, true);
  }
  return nullptr;
}

std::string Transfer::Peer() const {
  char* ip = nullptr;
  long port = 0;
  char* local = nullptr;
  long lport = 0;
  std::string out;
  if (slot_ && curl_easy_getinfo(slot_->easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip) {
    curl_easy_getinfo(slot_->easy, CURLINFO_PRIMARY_PORT, &port);
    curl_easy_getinfo(slot_->easy, CURLINFO_LOCAL_IP, &local);
    curl_easy_getinfo(slot_->easy, CURLINFO_LOCAL_PORT, &lport);
    auto fmt = [](const char* a, long p) {
      std::string s(a);
      return (s.find(':') != std::string::npos ? "[" + s + "]" : s) + ":" + std::to_string(p);
    };
    if (local && *local) out = fmt(local, lport) + "->";
    out += fmt(ip, port);
  }
  return out.empty() ? dial_addr_ : out;
}

zarq::base::Error Transfer::MapFailure(CURLcode code) {
  if (code == CURLE_OK) return nullptr;
  long os_errno = 0;
  if (slot_) curl_easy_getinfo(slot_->easy, CURLINFO_OS_ERRNO, &os_errno);
  std::string detail = errbuf_[0] ? errbuf_ : curl_easy_strerror(code);
  // The system's reason, or `fallback` when the library kept none.
  auto reason = [os_errno](int fallback) {
    return zarq::base::ErrnoText(os_errno != 0 ? static_cast<int>(os_errno) : fallback);
  };
  switch (code) {
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_READ_ERROR:
      if (upload_err_) return upload_err_;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
      return std::make_shared<OpError>(
          "dial", "tcp", "",
          std::make_shared<TransportError>("lookup " + hostname_ + ": no such host", false, false));
    case CURLE_COULDNT_CONNECT:
      return std::make_shared<OpError>(
          "dial", "tcp", dial_addr_,
          std::make_shared<TransportError>("connect: " + reason(ECONNREFUSED), false, false));
    case CURLE_OPERATION_TIMEDOUT: {
      if (auto limit = CheckLimits()) return limit;
      if (!connected_at_)
        return std::make_shared<OpError>("dial", "tcp", dial_addr_, ErrIOTimeout());
      return std::make_shared<OpError>("read", "tcp", Peer(), ErrIOTimeout());
    }
    case CURLE_SEND_ERROR:
      return std::make_shared<OpError>(
          "write", "tcp", Peer(),
          std::make_shared<TransportError>("write: " + reason(EPIPE), false, false));
    case CURLE_RECV_ERROR:
      return std::make_shared<OpError>(
          "read", "tcp", Peer(),
          std::make_shared<TransportError>("read: " + reason(ECONNRESET), false, false));
    case CURLE_GOT_NOTHING:
      return ErrEOF();
    case CURLE_PARTIAL_FILE:
      return ErrUnexpectedEOF();
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
      return zarq::base::NewError("tls: " + detail);
    case CURLE_UNSUPPORTED_PROTOCOL:
      return zarq::base::NewError("unsupported protocol scheme " +
                                  zarq::base::strfmt::Quote(scheme_));
    default:
      break;
  }
  return zarq::base::NewError("net/http: " + detail);
}

void Transfer::Release(bool reusable) {
  if (wake_) {
    std::lock_guard lock(wake_->mu);
    wake_->multi = nullptr;
  }
  ctx_reg_.Reset();
  if (slot_) {
    if (slot_->attached) {
      curl_multi_remove_handle(slot_->multi, slot_->easy);
      slot_->attached = false;
    }
    if (reusable) {
      client_->pool().Put(std::move(slot_));
    }
    slot_.reset();
  }
}

std::shared_ptr<Response> Transfer::TakeResponse(const Request& req) {
  // Handed over, not shared: the response's body owns this transfer, so a
  // reference kept here would make a cycle that never frees the transfer,
  // its client and the client's connections. The headers are complete here
  // (later header lines are trailers, which are not stored).
  auto resp = std::move(resp_);
  std::string cl = resp->Header.Get("Content-Length");
  if (!cl.empty() && cl.find_first_not_of("0123456789") == std::string::npos)
    resp->ContentLength = std::stoll(cl);
  if (req.Method == "HEAD") resp->ContentLength = resp->ContentLength < 0 ? 0 : resp->ContentLength;
  return resp;
}

ReadResult Transfer::ReadBody(std::span<char> buf) {
  if (closed_) return {0, zarq::base::NewError("http: read on closed response body")};
  if (buf.empty()) return {0, nullptr};
  while (pending_off_ >= pending_.size()) {
    pending_.clear();
    pending_off_ = 0;
    if (body_err_) return {0, body_err_};
    if (done_) {
      if (result_ == CURLE_OK) return {0, ErrEOF()};
      body_err_ = MapFailure(result_);
      Release(false);
      return {0, body_err_};
    }
    // The bytes that arrive now go straight into the caller's buffer.
    direct_ = buf;
    direct_n_ = 0;
    zarq::base::Error err =
        Pump([this] { return direct_n_ > 0 || pending_off_ < pending_.size(); });
    size_t got = direct_n_;
    direct_ = {};
    direct_n_ = 0;
    if (got > 0) return {got, nullptr};
    if (err) {
      body_err_ = err;
      Release(false);
      return {0, err};
    }
  }
  size_t n = std::min(buf.size(), pending_.size() - pending_off_);
  std::memcpy(buf.data(), pending_.data() + pending_off_, n);
  pending_off_ += n;
  return {n, nullptr};
}

zarq::base::Error Transfer::Close() {
  if (closed_) return nullptr;
  closed_ = true;
  Release(done_ && result_ == CURLE_OK);
  pending_.clear();
  pending_off_ = 0;
  return nullptr;
}

std::expected<std::shared_ptr<Response>, zarq::base::Error> ClientImpl::RoundTrip(
    const Request& req) {
  auto t = std::make_unique<Transfer>(shared_from_this(), req);
  if (auto err = t->Start(req)) return std::unexpected(err);
  auto resp = t->TakeResponse(req);
  resp->Body = std::make_shared<TransferBody>(std::move(t));
  return resp;
}

bool IsRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

void DrainAndClose(Response& resp) {
  if (!resp.Body) return;
  ReadAtMost(*resp.Body, 4096);
  resp.Body->Close();
}

std::expected<std::shared_ptr<Response>, zarq::base::Error> ClientImpl::Do(const Request& first) {
  if (!options_.FollowRedirects) return RoundTrip(first);
  // The request of the latest redirect; the caller's own until the first.
  std::optional<Request> redirected;
  for (int redirects = 0;; ++redirects) {
    const Request& req = redirected ? *redirected : first;
    auto resp = RoundTrip(req);
    if (!resp) return resp;
    int code = (*resp)->StatusCode;
    if (!IsRedirect(code)) return resp;
    std::string location = (*resp)->Header.Get("Location");
    if (location.empty()) return resp;
    if (redirects >= 10) {
      DrainAndClose(**resp);
      return std::unexpected(
          std::make_shared<URLError>(MethodOp(req.Method), (*resp)->Header.Get("Location"),
                                     zarq::base::NewError("stopped after 10 redirects")));
    }
    auto loc = URL::Parse(location);
    if (!loc) {
      DrainAndClose(**resp);
      return std::unexpected(std::make_shared<URLError>(
          MethodOp(req.Method), req.URL.String(),
          zarq::base::Errorf("failed to parse Location header %q: %v", location, loc.error())));
    }
    URL next = req.URL.ResolveReference(*loc);
    std::string scheme = Lower(next.Scheme);
    if (scheme != "http" && scheme != "https") {
      DrainAndClose(**resp);
      return std::unexpected(
          std::make_shared<URLError>(MethodOp(req.Method), next.String(),
                                     zarq::base::NewError("unsupported protocol scheme " +
                                                          zarq::base::strfmt::Quote(next.Scheme))));
    }
    Request nreq = req;
    if (code == 307 || code == 308) {
      if (req.Body) {
        if (!req.GetBody) return resp;  // the body cannot be sent again
        auto body = req.GetBody();
        if (!body) {
          DrainAndClose(**resp);
          return std::unexpected(body.error());
        }
        nreq.Body = *body;
      }
    } else {
      if (req.Method != "GET" && req.Method != "HEAD") nreq.Method = "GET";
      nreq.Body = nullptr;
      nreq.GetBody = nullptr;
      nreq.ContentLength = 0;
      nreq.Header.Del("Content-Type");
    }
    if (Lower(next.Hostname()) != Lower(req.URL.Hostname())) {
      // Credentials and signed values never travel to another host.
      for (auto it = nreq.Header.map().begin(); it != nreq.Header.map().end();) {
        std::string canon = CanonicalHeaderKey(it->first);
        bool drop = canon == "Authorization" || canon == "Www-Authenticate" || canon == "Cookie" ||
                    canon == "Cookie2" || canon == "Proxy-Authorization" ||
                    canon.rfind("X-Qvo-", 0) == 0;
        it = drop ? nreq.Header.map().erase(it) : std::next(it);
      }
      nreq.Host.clear();
    } else if (!req.Host.empty() && next.Host != req.URL.Host) {
      nreq.Host.clear();
    }
    nreq.URL = next;
    DrainAndClose(**resp);
    redirected = std::move(nreq);
  }
}

}  // namespace

std::shared_ptr<Client> NewClient(ClientOptions options) {
  return std::make_shared<ClientImpl>(std::move(options));
}

std::optional<ClientOptions> OptionsOf(const Client& client) {
  if (const auto* impl = dynamic_cast<const ClientImpl*>(&client)) return impl->options();
  return std::nullopt;
}

std::shared_ptr<Client> DefaultClient() {
  static const std::shared_ptr<Client> client = NewClient();
  return client;
}

}  // namespace zarq::http
