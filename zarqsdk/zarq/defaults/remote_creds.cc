/*
 * Picks one credential provider from the environment and checks a configured endpoint before
 * building a provider for it. RemoteCredProvider takes the first variable that is not empty, and a
 * refusal does not fall through to the next source: it comes back as a provider that holds the
 * error. For a full URL with a host name, the lookup runs once, while the provider is built, and
 * its first address is tied into a client made for that provider alone. The environment is read at
 * build time, so later changes do not reach a provider that already exists.
 */
#include "zarqsdk/zarq/defaults/remote_creds.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/zarq/credentials/endpointcreds/provider.h"
#include "zarqsdk/zarq/credentials/nodrarolecreds/provider.h"
#include "zarqsdk/zarq/defaults/defaults.h"
#include "zarqsdk/zarq/endpoints/endpoints.h"
#include "zarqsdk/zarq/http/http.h"
#include "zarqsdk/zarq/nodrametadata/nodrametadata.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::defaults {
namespace {

using namespace std::chrono_literals;

constexpr auto kExpiryWindow = 5min;

// Unset and set but empty both read as "", which RemoteCredProvider takes as not configured.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char can hold.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Sends plain-HTTP requests for one host name to an address that was checked
// for it, by writing the address into the URL, so that a second resolution
// of the name cannot lead elsewhere. The Host header keeps the name. For a
// client of a kind the SDK cannot configure; an HTTPS request cannot be
// rewritten this way (the certificate names the host) and goes as it is.
class RewritingClient final : public http::Client {
 public:
  // The host is stored in lower case because Pin compares it with a lowered name. The address is
  // kept bare; Pin adds the brackets IPv6 needs.
  RewritingClient(std::shared_ptr<http::Client> base, std::string host, std::string address)
      : base_(std::move(base)), host_(Lower(std::move(host))), address_(std::move(address)) {}

  std::expected<std::shared_ptr<http::Response>, zarq::base::Error> Do(
      const http::Request& req) override {
    return base_->Do(Pin(req));
  }
  std::expected<std::shared_ptr<http::Response>, zarq::base::Error> RoundTrip(
      const http::Request& req) override {
    return base_->RoundTrip(Pin(req));
  }

 private:
  http::Request Pin(const http::Request& req) const {
    if (Lower(req.URL.Scheme) != "http" || Lower(req.URL.Hostname()) != host_) return req;
    http::Request out = req;
    // A Host set by the caller is kept. Otherwise it is taken from the URL, port included, since
    // the next lines put the address there.
    if (out.Host.empty()) out.Host = req.URL.Host;
    std::string port = req.URL.Port();
    std::string addr = address_.find(':') != std::string::npos ? "[" + address_ + "]" : address_;
    out.URL.Host = port.empty() ? addr : addr + ":" + port;
    return out;
  }

  std::shared_ptr<http::Client> base_;
  std::string host_;
  std::string address_;
};

// A client that connects to `host`, whatever the scheme and port, only at
// `address`, the address its check found. The transport's own connection
// override does it: the URL, the Host header, the name sent in the TLS
// handshake and the certificate check all keep the name. No proxy is asked,
// since a proxy would resolve the name again.
std::shared_ptr<http::Client> PinnedClient(std::shared_ptr<http::Client> base,
                                           const std::string& host, const std::string& address) {
  auto options = http::OptionsOf(*base);
  if (!options) return std::make_shared<RewritingClient>(std::move(base), host, address);
  // The entry reads host:port:connect-host:connect-port, and its empty port fields match any port
  // and keep it. For local.test at ::1 it is "local.test::[::1]:"; without the brackets the colons
  // of the address would read as separators.
  const std::string connect =
      address.find(':') != std::string::npos ? "[" + address + "]" : address;
  // The first entry that matches a connection is the one used.
  options->ConnectTo.insert(options->ConnectTo.begin(), host + "::" + connect + ":");
  options->ProxyFromEnvironment = false;
  return http::NewClient(std::move(*options));
}

std::shared_ptr<credentials::Provider> HTTPProvider(const zarq::Config& cfg,
                                                    const request::Handlers& handlers,
                                                    std::string url) {
  // Read once and copied into the callback, so the provider does not depend on this function's
  // locals or on later changes of the variable.
  std::string token = Env("ZARQ_CONTAINER_AUTHORIZATION_TOKEN");
  return credentials::endpointcreds::NewProviderClient(
      cfg, handlers, std::move(url), {[token](credentials::endpointcreds::Provider& p) {
        p.ExpiryWindow = kExpiryWindow;
        p.AuthorizationToken = token;
      }});
}

// The provider that reports why a configured endpoint is not used.
std::shared_ptr<credentials::Provider> Refused(const zarq::Config& cfg, const std::string& message,
                                               const zarq::base::Error& parse_err) {
  // Logged once, when the provider is built, not on each Retrieve. A null parse_err still counts
  // as the third logged value.
  if (cfg.Logger) cfg.Logger->Log({"Ignoring, HTTP credential provider", message, parse_err});
  // Carries the endpoint provider's name, so the failure shows up under the source that was
  // configured.
  return std::make_shared<credentials::ErrorProvider>(
      zarqerr::New("CredentialsEndpointError", message, parse_err),
      credentials::endpointcreds::kProviderName);
}

// Each check returns its own refusal, and the lookup comes last, so a URL that does not parse or
// an address literal never reaches it.
std::shared_ptr<credentials::Provider> LocalHTTPProvider(const zarq::Config& cfg,
                                                         const request::Handlers& handlers,
                                                         const std::string& full,
                                                         const HostLookup& lookup) {
  auto u = http::URL::Parse(full);
  if (!u) return Refused(cfg, zarq::base::Sprintf("invalid URL, %v", u.error()), u.error());
  std::string host = u->Hostname();
  if (host.empty()) {
    return Refused(cfg, "unable to parse host from local HTTP cred provider URL", nullptr);
  }
  // Shared by three refusals below: a literal outside loopback, a lookup with no addresses, and a
  // lookup with one that is not loopback.
  const std::string not_loopback =
      zarq::base::Sprintf("invalid endpoint host, %q, only loopback hosts are allowed.", host);
  // Just a target for inet_pton, whose result is all that counts; the 16 bytes of an in6_addr hold
  // either family. A literal needs no pinned client, as there is no name to resolve.
  in6_addr probe{};
  bool literal = inet_pton(AF_INET, host.c_str(), &probe) == 1 ||
                 inet_pton(AF_INET6, host.c_str(), &probe) == 1;
  if (literal) {
    if (!IsLoopbackAddress(host)) return Refused(cfg, not_loopback, nullptr);
    return HTTPProvider(cfg, handlers, full);
  }
  auto addrs = lookup(host);
  if (!addrs) {
    return Refused(cfg, zarq::base::Sprintf("failed to resolve host %q, %v", host, addrs.error()),
                   nullptr);
  }
  // An empty list would pass the loop below unchecked and leave front() without an element.
  if (addrs->empty()) return Refused(cfg, not_loopback, nullptr);
  for (const auto& a : *addrs) {
    if (!IsLoopbackAddress(a)) return Refused(cfg, not_loopback, nullptr);
  }
  zarq::Config pinned = cfg.Copy();
  pinned.HTTPClient =
      PinnedClient(cfg.HTTPClient ? cfg.HTTPClient : http::DefaultClient(), host, addrs->front());
  return HTTPProvider(pinned, handlers, full);
}

std::shared_ptr<credentials::Provider> ContainerHTTPProvider(const zarq::Config& cfg,
                                                             const request::Handlers& handlers,
                                                             const std::string& relative) {
  std::string url = kContainerCredentialsHost + relative;
  auto base = http::URL::Parse(kContainerCredentialsHost);
  auto u = http::URL::Parse(url);
  // The joined text is parsed again because the suffix can alter the part before the path:
  // "@other.test/x" would turn the fixed address into user information. The user check also
  // catches a suffix that repeats the fixed address after the @. Ports are not compared, so
  // ":8080/creds" passes.
  if (!u || u->User || u->Hostname() != base->Hostname()) {
    return Refused(
        cfg,
        zarq::base::Sprintf("invalid container credentials relative URI %q, it changes the "
                            "endpoint host",
                            relative),
        nullptr);
  }
  return HTTPProvider(cfg, handlers, std::move(url));
}

std::shared_ptr<credentials::Provider> InstanceRoleProvider(const zarq::Config& cfg,
                                                            const request::Handlers& handlers) {
  std::shared_ptr<endpoints::Resolver> resolver = cfg.EndpointResolver;
  if (!resolver) resolver = endpoints::DefaultResolverPtr();
  endpoints::ResolvedEndpoint ep;
  // A resolver error is not reported here; ep then stays empty, and the client is built with an
  // empty URL and signing region.
  if (auto r = resolver->EndpointFor(nodrametadata::kServiceName, "")) ep = std::move(*r);
  auto client = nodrametadata::NewClient(cfg, handlers, ep.URL, ep.SigningRegion);
  return std::make_shared<credentials::nodrarolecreds::NodraRoleProvider>(std::move(client),
                                                                          kExpiryWindow);
}

}  // namespace

std::expected<std::vector<std::string>, zarq::base::Error> SystemHostLookup(
    const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo can list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  // On failure there is no result list to free.
  if (rc != 0) return std::unexpected(zarq::base::Errorf("lookup %s: %s", host, gai_strerror(rc)));
  std::vector<std::string> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src =
        a->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    // Entries of other families are skipped. The order of getaddrinfo is kept, which matters
    // because LocalHTTPProvider connects to the first address.
    if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
        inet_ntop(a->ai_family, src, buf, sizeof buf)) {
      std::string text(buf);
      if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    }
  }
  freeaddrinfo(res);
  return out;
}

bool IsLoopbackAddress(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::shared_ptr<credentials::Provider> RemoteCredProvider(const zarq::Config& cfg,
                                                          const request::Handlers& handlers) {
  return RemoteCredProvider(cfg, handlers, SystemHostLookup);
}

std::shared_ptr<credentials::Provider> RemoteCredProvider(const zarq::Config& cfg,
                                                          const request::Handlers& handlers,
                                                          const HostLookup& lookup) {
  if (std::string full = Env("ZARQ_CONTAINER_CREDENTIALS_FULL_URI"); !full.empty()) {
    // Calling an empty std::function throws, so an empty lookup is replaced by the system's. The
    // other two sources do not use it.
    return LocalHTTPProvider(cfg, handlers, full, lookup ? lookup : HostLookup(SystemHostLookup));
  }
  if (std::string rel = Env("ZARQ_CONTAINER_CREDENTIALS_RELATIVE_URI"); !rel.empty()) {
    return ContainerHTTPProvider(cfg, handlers, rel);
  }
  return InstanceRoleProvider(cfg, handlers);
}

}  // namespace zarq::defaults
