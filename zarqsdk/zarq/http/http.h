// HTTP requests, responses and the client interface of the SDK.
//
// The one implementation (NewClient, over libcurl) sends exactly the headers
// of the request plus the framing HTTP/1.1 needs (Host, Content-Length or
// Transfer-Encoding), keeps connections alive in a per-host pool, and returns
// as soon as the response headers are in: the body is read as a stream
// afterwards, on the reader's thread. The exchange ends early when the
// request's context is done.
//
// Thread-safety: a Client is safe to share between threads. A Request is a
// value owned by its sender; a Response body is read by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/context.h"
#include "zarqsdk/zarq/http/errors.h"
#include "zarqsdk/zarq/http/header.h"
#include "zarqsdk/zarq/http/sensitive.h"
#include "zarqsdk/zarq/http/url.h"
#include "zarqsdk/zarq/io.h"

namespace zarq::http {

struct Request {
  std::string Method = "GET";
  ::zarq::http::URL URL;
  ::zarq::http::Header Header;
  // The payload; null for none.
  std::shared_ptr<Reader> Body;
  // Produces a fresh copy of the payload for a second send (redirects).
  std::function<std::expected<std::shared_ptr<Reader>, zarq::base::Error>()> GetBody;
  // The payload length; 0 or less with a Body means unknown (sent chunked).
  int64_t ContentLength = 0;
  // Sent as the Host header in place of URL.Host when not empty.
  std::string Host;
  // The exchange is abandoned when this context is done.
  Context Ctx;
  // Once this context is done the request is not sent any more: a send that
  // would begin then (the transport's own second send, on a new connection,
  // of a request whose kept-alive connection failed before any answer)
  // fails the exchange with this context's error instead. What was sent
  // before is still answered, until Ctx is done. None (the default) never
  // stops a send.
  std::optional<Context> SendCtx;
};

struct Response {
  std::string Status;  // "200 OK"
  int StatusCode = 0;
  std::string Proto = "HTTP/1.1";
  ::zarq::http::Header Header;
  // Never null for a response of the transport; close it when done.
  std::shared_ptr<ReadCloser> Body;
  int64_t ContentLength = -1;  // -1 when unknown
};

// The standard reason phrase of a status code, or "".
std::string StatusText(int code);

class Client {
 public:
  virtual ~Client() = default;
  // Sends the request and follows redirects (at most 10): 301, 302 and 303
  // repeat as GET without body, 307 and 308 with the same method and body.
  // A redirect to another host drops Authorization, cookies and every
  // X-Qvo-* header.
  virtual std::expected<std::shared_ptr<Response>, zarq::base::Error> Do(const Request& req) = 0;
  // One exchange; a redirect comes back as the response.
  virtual std::expected<std::shared_ptr<Response>, zarq::base::Error> RoundTrip(
      const Request& req) = 0;
};

struct ClientOptions {
  using Duration = std::chrono::milliseconds;
  // 0 means no limit for each.
  Duration DialTimeout{30000};
  Duration TLSHandshakeTimeout{10000};
  Duration ResponseHeaderTimeout{0};
  // The whole exchange including reading the body.
  Duration Timeout{0};
  Duration ExpectContinueTimeout{1000};
  Duration IdleConnTimeout{90000};
  Duration KeepAlive{30000};
  // Idle connections kept per host.
  int MaxIdleConnsPerHost = 100;
  // Use http_proxy/https_proxy/no_proxy from the environment; else no proxy.
  bool ProxyFromEnvironment = true;
  // PEM bundle of trusted CAs; empty for the system's.
  std::string CABundlePEM;
  // PEM client certificate and key; both or neither.
  std::string ClientCertPEM;
  std::string ClientKeyPEM;
  // Connection overrides, "HOST:PORT:CONNECT-HOST:CONNECT-PORT" (empty
  // parts match any host or port); tests use "::127.0.0.1:" to connect
  // every host to loopback.
  std::vector<std::string> ConnectTo;
  // Whether Do follows redirects (RoundTrip never does).
  bool FollowRedirects = true;

  bool operator==(const ClientOptions&) const = default;
};

// A new client with its own connection pool.
std::shared_ptr<Client> NewClient(ClientOptions options = {});

// The process-wide client with the default options.
std::shared_ptr<Client> DefaultClient();

// The options a client of NewClient was made with; nothing for any other
// kind of client. A caller that needs different TLS material makes a new
// client from them (clients never change after they are made).
std::optional<ClientOptions> OptionsOf(const Client& client);

// The dump of a request as the client writes it (request line, headers and,
// when `body`, the payload; the payload is read and replaced by an in-memory
// copy so it stays readable from its start). The values of secret and
// sensitive headers are masked (IsMaskedHeader, sensitive.h).
std::expected<std::string, zarq::base::Error> DumpRequest(Request& req, bool body);
// The status line and headers of a response, masked as DumpRequest masks.
std::string DumpResponseHead(const Response& resp);

}  // namespace zarq::http
