// fakezarq: the fake Zarq cloud as a program, for end-to-end runs.
//
//   fakezarq [--config FILE] [--storage DIR] [--http HOST:PORT]...
//            [--https HOST:PORT]... [--cert FILE --key FILE]
//            [--control HOST:PORT] [--ready-file FILE]
//
// Without a listener it serves plain HTTP on a free 127.0.0.1 port. Once
// every listener is bound it prints one line per listener ("http
// 127.0.0.1:8080") and writes the same lines to the ready file, then serves
// until SIGTERM or SIGINT.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/fakezarq/fakezarq.h"

namespace {

struct Address {
  std::string host;
  int port = 0;
};

bool ParseAddress(const std::string& text, Address& out) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  out.host = text.substr(0, colon);
  if (out.host.empty()) out.host = "0.0.0.0";
  try {
    size_t used = 0;
    out.port = std::stoi(text.substr(colon + 1), &used);
    return used == text.size() - colon - 1 && out.port >= 0 && out.port < 65536;
  } catch (...) {
    return false;
  }
}

int Usage(const std::string& problem) {
  std::cerr << "fakezarq: " << problem << "\n"
            << "usage: fakezarq [--config FILE] [--storage DIR] [--http HOST:PORT]... "
               "[--https HOST:PORT]... [--cert FILE --key FILE] [--control HOST:PORT] "
               "[--ready-file FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config_file, storage, cert, key, ready_file;
  std::vector<Address> http, https, control;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    auto address = [&](std::vector<Address>& list) {
      std::string text;
      Address addr;
      if (!value(text) || !ParseAddress(text, addr)) return false;
      list.push_back(addr);
      return true;
    };
    bool ok = true;
    if (a == "--config")
      ok = value(config_file);
    else if (a == "--storage")
      ok = value(storage);
    else if (a == "--cert")
      ok = value(cert);
    else if (a == "--key")
      ok = value(key);
    else if (a == "--ready-file")
      ok = value(ready_file);
    else if (a == "--http")
      ok = address(http);
    else if (a == "--https")
      ok = address(https);
    else if (a == "--control")
      ok = address(control);
    else
      return Usage("unknown argument " + a);
    if (!ok) return Usage("bad value for " + a);
  }
  if (!https.empty() && (cert.empty() || key.empty()))
    return Usage("--https needs --cert and --key");

  fakezarq::Config config;
  if (!config_file.empty()) {
    std::ifstream in(config_file);
    if (!in) return Usage("cannot read " + config_file);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = fakezarq::ParseConfig(text.str());
    if (!parsed) return Usage(zarq::base::ErrorText(parsed.error()));
    config = std::move(*parsed);
  }
  if (!storage.empty()) config.storage_dir = storage;
  if (config.credentials.empty()) config.credentials.push_back(fakezarq::TestCredential());
  if (http.empty() && https.empty()) http.push_back({"127.0.0.1", 0});

  // The signals that end the program are taken by sigwait below, on this
  // thread; the server's threads inherit the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  fakezarq::Server server(std::move(config));
  std::ostringstream ready;
  auto bind = [&](const char* kind, const Address& a) -> bool {
    std::expected<int, zarq::base::Error> port;
    if (std::string(kind) == "https")
      port = server.ListenHttps(a.host, a.port, cert, key);
    else if (std::string(kind) == "control")
      port = server.ListenControl(a.host, a.port);
    else
      port = server.ListenHttp(a.host, a.port);
    if (!port) {
      std::cerr << "fakezarq: " << zarq::base::ErrorText(port.error()) << "\n";
      return false;
    }
    ready << kind << " " << a.host << ":" << *port << "\n";
    return true;
  };
  for (const auto& a : http)
    if (!bind("http", a)) return 1;
  for (const auto& a : https)
    if (!bind("https", a)) return 1;
  for (const auto& a : control)
    if (!bind("control", a)) return 1;

  std::cout << ready.str() << std::flush;
  if (!ready_file.empty()) {
    std::string tmp = ready_file + ".tmp";
    {
      std::ofstream out(tmp);
      out << ready.str();
    }
    std::rename(tmp.c_str(), ready_file.c_str());
  }
  int sig = 0;
  sigwait(&stop_signals, &sig);
  server.Stop();
  return 0;
}
