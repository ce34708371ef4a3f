// Checks of a loopback server that runs inside the test's own process, made
// on the server's end of a real connection. Test code only.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace loopback {

// The local port of a socket, or -1.
inline int LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

// The remote port of a socket, or -1.
inline int RemotePort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

// Sends one keep-alive GET to the server on 127.0.0.1:`port`, reads the
// whole answer (which must carry Content-Length), then finds the server's
// end of the connection among this process's descriptors while the
// connection stays open, and tells whether TCP_NODELAY is set there.
// nullopt when the exchange fails or the server's end is not found.
inline std::optional<bool> ServerEndNoDelay(int port, const std::string& path = "/") {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<bool> result;
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string head = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  std::string raw;
  bool answered = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
    char buf[4096];
    while (!answered) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
      size_t end = raw.find("\r\n\r\n");
      size_t at = raw.find("Content-Length: ");
      if (end == std::string::npos || at == std::string::npos || at > end) continue;
      answered = raw.size() - end - 4 >= std::strtoull(raw.c_str() + at + 16, nullptr, 10);
    }
  }
  const int client_port = LocalPort(fd);
  if (answered && client_port > 0) {
    if (DIR* dir = opendir("/proc/self/fd")) {
      while (dirent* e = readdir(dir)) {
        int other = std::atoi(e->d_name);
        struct stat st {};
        if (other == fd || other == dirfd(dir) || fstat(other, &st) != 0 || !S_ISSOCK(st.st_mode))
          continue;
        if (LocalPort(other) != port || RemotePort(other) != client_port) continue;
        int on = 0;
        socklen_t len = sizeof on;
        if (getsockopt(other, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0) result = on != 0;
        break;
      }
      closedir(dir);
    }
  }
  close(fd);
  return result;
}

}  // namespace loopback
