// The CA bundle and the client certificate of a session.
//
// The HTTP client of the configuration is never changed: the session gets a
// new client with the same options plus the TLS material, so a bundle or a
// certificate applies to this session's clients only.
#include <cxxabi.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <typeinfo>

#include "zarqsdk/base/errors/errno_text.h"
#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/zarq/http/http.h"
#include "zarqsdk/zarq/session/detail/steps.h"

namespace zarq::session {
namespace {

// PEM files larger than this are refused.
constexpr size_t kMaxPEMSize = 16 << 20;

// A file opened for reading, closed when the last owner lets it go.
class FileReader final : public ReadCloser {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() override { Close(); }
  ReadResult Read(std::span<char> buf) override {
    if (fd_ < 0) return {0, zarq::base::NewError("read on closed file")};
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return {static_cast<size_t>(n), nullptr};
      if (n == 0) return {0, ErrEOF()};
      if (errno != EINTR)
        return {0, zarq::base::NewError("read: " + zarq::base::ErrnoMessage(errno))};
    }
  }
  zarq::base::Error Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return nullptr;
  }

 private:
  int fd_;
};

std::expected<std::shared_ptr<FileReader>, zarq::base::Error> OpenRegularFile(
    const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return std::unexpected(
        zarq::base::Errorf("open %s: %s", path, zarq::base::ErrnoMessage(errno)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(zarq::base::Errorf("open %s: not a regular file", path));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return std::make_shared<FileReader>(fd);
}

std::expected<std::string, zarq::base::Error> ReadPEM(Reader& r) {
  std::string out;
  std::array<char, 16 << 10> buf;
  for (;;) {
    ReadResult res = r.Read(buf);
    out.append(buf.data(), res.value);
    if (out.size() > kMaxPEMSize) return std::unexpected(zarq::base::NewError("file too large"));
    if (IsEOF(res.err)) return out;
    if (res.err) return std::unexpected(res.err);
  }
}

std::string TypeNameOf(const http::Client& c) {
  const char* mangled = typeid(c).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  return "*" + name;
}

// The options of the configuration's HTTP client, for a client of the
// session's own; the standard options when it has none.
std::expected<http::ClientOptions, zarq::base::Error> Transport(const zarq::Config& cfg) {
  if (!cfg.HTTPClient) return http::ClientOptions{};
  if (auto opts = http::OptionsOf(*cfg.HTTPClient)) return *opts;
  return std::unexpected(
      zarq::base::Errorf("unsupported transport, %s", TypeNameOf(*cfg.HTTPClient)));
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// Never asks for a passphrase: an encrypted key simply fails to load.
int NoPassphrase(char*, int, int, void*) { return 0; }

BioPtr MemBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Every certificate of a PEM text, written out again as PEM; empty when the
// text holds none.
std::string CertificatePool(const std::string& pem) {
  BioPtr in = MemBio(pem);
  BioPtr out(BIO_new(BIO_s_mem()));
  int added = 0;
  while (X509Ptr cert{PEM_read_bio_X509(in.get(), nullptr, NoPassphrase, nullptr)}) {
    if (PEM_write_bio_X509(out.get(), cert.get()) == 1) ++added;
  }
  ERR_clear_error();
  if (added == 0) return {};
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

zarq::base::Error CheckKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  BioPtr cert_in = MemBio(cert_pem);
  X509Ptr cert{PEM_read_bio_X509(cert_in.get(), nullptr, NoPassphrase, nullptr)};
  BioPtr key_in = MemBio(key_pem);
  KeyPtr key{PEM_read_bio_PrivateKey(key_in.get(), nullptr, NoPassphrase, nullptr)};
  ERR_clear_error();
  if (!cert) return zarq::base::NewError("failed to find any PEM data in certificate input");
  if (!key) return zarq::base::NewError("failed to find any PEM data in key input");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return zarq::base::NewError("private key does not match public key");
  }
  return nullptr;
}

zarq::base::Error LoadCustomCABundle(zarq::Config& cfg, Reader& bundle) {
  constexpr const char* kCode = "LoadCustomCABundleError";
  auto transport = Transport(cfg);
  if (!transport) {
    return zarqerr::New(kCode,
                        "unable to load custom CA bundle, HTTPClient's transport unsupported type",
                        transport.error());
  }
  auto pem = ReadPEM(bundle);
  if (!pem) return zarqerr::New(kCode, "failed to read custom CA bundle PEM file", pem.error());
  std::string pool = CertificatePool(*pem);
  if (pool.empty()) return zarqerr::New(kCode, "failed to load custom CA bundle PEM file", nullptr);
  transport->CABundlePEM = std::move(pool);
  cfg.HTTPClient = http::NewClient(std::move(*transport));
  return nullptr;
}

zarq::base::Error LoadClientCert(zarq::Config& cfg, Reader& cert, Reader& key) {
  constexpr const char* kCode = "LoadClientTLSCertError";
  auto transport = Transport(cfg);
  if (!transport) {
    return zarqerr::New(kCode, "unable to get usable HTTP transport from client",
                        transport.error());
  }
  auto cert_pem = ReadPEM(cert);
  if (!cert_pem) {
    return zarqerr::New(kCode, "unable to get read client TLS cert file", cert_pem.error());
  }
  auto key_pem = ReadPEM(key);
  if (!key_pem)
    return zarqerr::New(kCode, "unable to get read client TLS key file", key_pem.error());
  if (zarq::base::Error err = CheckKeyPair(*cert_pem, *key_pem)) {
    return zarqerr::New(kCode, "unable to load x509 key pair from client cert", err);
  }
  transport->ClientCertPEM = std::move(*cert_pem);
  transport->ClientKeyPEM = std::move(*key_pem);
  cfg.HTTPClient = http::NewClient(std::move(*transport));
  return nullptr;
}

}  // namespace

zarq::base::Error setTLSOptions(Options& opts, zarq::Config& cfg, const envConfig& env,
                                const sharedConfig& shared) {
  struct Item {
    const char* desc;
    const std::string& file;
    std::shared_ptr<Reader>& field;
    const char* code;
  };
  const std::string& bundle_file =
      !env.CustomCABundle.empty() ? env.CustomCABundle : shared.CustomCABundle;
  Item items[] = {
      {"custom CA bundle PEM", bundle_file, opts.CustomCABundle, "LoadCustomCABundleError"},
      {"custom client TLS cert", env.ClientTLSCert, opts.ClientTLSCert, "LoadClientTLSCertError"},
      {"custom client TLS key", env.ClientTLSKey, opts.ClientTLSKey, "LoadClientTLSCertError"},
  };
  // Files opened here are closed when this step ends (by the readers'
  // destructors, once the options let them go too).
  std::vector<std::shared_ptr<FileReader>> opened;
  for (Item& item : items) {
    if (item.file.empty() || item.field) continue;
    auto f = OpenRegularFile(item.file);
    if (!f) {
      return zarqerr::New(item.code, zarq::base::Sprintf("failed to open %s file", item.desc),
                          f.error());
    }
    opened.push_back(*f);
    item.field = *f;
  }

  zarq::base::Error err;
  if (opts.CustomCABundle) err = LoadCustomCABundle(cfg, *opts.CustomCABundle);
  if (!err) {
    if (opts.ClientTLSCert && opts.ClientTLSKey) {
      err = LoadClientCert(cfg, *opts.ClientTLSCert, *opts.ClientTLSKey);
    } else if (opts.ClientTLSCert || opts.ClientTLSKey) {
      err = zarqerr::New(
          "LoadClientTLSCertError",
          zarq::base::Sprintf("client TLS cert(%t) and key(%t) must both be provided",
                              opts.ClientTLSCert != nullptr, opts.ClientTLSKey != nullptr),
          nullptr);
    }
  }
  for (auto& f : opened) f->Close();
  return err;
}

}  // namespace zarq::session
