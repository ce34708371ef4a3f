// Certificates for TLS tests, made at run time with the openssl program:
// a test CA and, signed by it, a server certificate for 127.0.0.1 and a
// client certificate, plus a key of no certificate. Test code only.
#pragma once

#include <cstdlib>
#include <string>

namespace testcerts {

// Writes into `dir`: ca.pem/ca.key, srv.pem/srv.key (subject alternative
// name IP 127.0.0.1), cli.pem/cli.key and other.key. False when openssl
// failed (tests then skip).
inline bool Make(const std::string& dir) {
  const std::string script =
      "cd '" + dir +
      "' && "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj "
      "'/CN=test ca' && "
      "printf 'subjectAltName=IP:127.0.0.1\\n' > ext && "
      "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj '/CN=127.0.0.1' && "
      "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days "
      "1 -extfile ext && "
      "openssl req -newkey rsa:2048 -nodes -keyout cli.key -out cli.csr -subj '/CN=client' && "
      "openssl x509 -req -in cli.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cli.pem -days "
      "1 && openssl genrsa -out other.key 2048";
  return std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace testcerts
