// Certificates for TLS tests, made at run time with the openssl program:
// a test CA and, signed by it, a server certificate for 127.0.0.1 and the
// name "pinned.test" (which resolves nowhere) and a client certificate, plus
// a key of no certificate; and an HTTPS server on loopback that presents
// them. Test code only.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace testcerts {

// Writes into `dir`: ca.pem/ca.key, srv.pem/srv.key (subject alternative
// names IP 127.0.0.1 and DNS pinned.test), cli.pem/cli.key and other.key.
// False when openssl failed (tests then skip).
inline bool Make(const std::string& dir) {
  const std::string script =
      "cd '" + dir +
      "' && "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj "
      "'/CN=test ca' && "
      "printf 'subjectAltName=IP:127.0.0.1,DNS:pinned.test\\n' > ext && "
      "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj '/CN=127.0.0.1' && "
      "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days "
      "1 -extfile ext && "
      "openssl req -newkey rsa:2048 -nodes -keyout cli.key -out cli.csr -subj '/CN=client' && "
      "openssl x509 -req -in cli.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cli.pem -days "
      "1 && openssl genrsa -out other.key 2048";
  return std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
}

// An HTTPS server on 127.0.0.1 with the server certificate of Make(dir);
// with `client_auth` it asks for a client certificate of the test CA.
// GET / answers "secure"; GET /session answers "resumed" when the
// connection's TLS session was resumed, else "full"; GET /large answers
// 4 MiB.
class Server {
 public:
  Server(const std::string& dir, bool client_auth)
      : server_((dir + "/srv.pem").c_str(), (dir + "/srv.key").c_str(),
                client_auth ? (dir + "/ca.pem").c_str() : nullptr) {
    server_.set_keep_alive_timeout(1);
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("secure", "text/plain");
    });
    server_.Get("/session", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.ssl && SSL_session_reused(const_cast<SSL*>(req.ssl)) ? "resumed" : "full",
                      "text/plain");
    });
    server_.Get("/large", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(4 << 20, 'x'), "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    server_.stop();
    thread_.join();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace testcerts
