// Checks of a loopback server that runs inside the test's own process, made
// on the server's end of a real connection. Test code only.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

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

// The inode of the TCP socket of this network namespace whose local port is
// `local` and whose peer port is `remote`, or 0. Read from the kernel's
// socket tables, so no descriptor of the process is touched.
inline unsigned long SocketInode(int local, int remote) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    FILE* f = std::fopen(table, "r");
    if (f == nullptr) continue;
    char line[512];
    unsigned long found = 0;
    // "sl local_address rem_address st ... uid timeout inode ..."
    for (bool head = true; found == 0 && std::fgets(line, sizeof line, f) != nullptr;
         head = false) {
      if (head) continue;
      char local_addr[64], remote_addr[64];
      unsigned long inode = 0;
      if (std::sscanf(line, "%*s %63s %63s %*s %*s %*s %*s %*s %*s %lu", local_addr, remote_addr,
                      &inode) != 3)
        continue;
      const char* lp = std::strrchr(local_addr, ':');
      const char* rp = std::strrchr(remote_addr, ':');
      if (lp == nullptr || rp == nullptr) continue;
      if (std::strtol(lp + 1, nullptr, 16) == local && std::strtol(rp + 1, nullptr, 16) == remote)
        found = inode;
    }
    std::fclose(f);
    if (found != 0) return found;
  }
  return 0;
}

// The descriptor of this process that refers to socket `inode`, or -1. Only
// the descriptors' links are read: a descriptor another thread closes or
// reuses meanwhile is never acted on.
inline int SocketDescriptor(unsigned long inode) {
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  int fd = -1;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(dir)) {
      char link[64];
      std::string path = std::string("/proc/self/fd/") + e->d_name;
      ssize_t n = readlink(path.c_str(), link, sizeof link);
      if (n > 0 && std::string_view(link, static_cast<size_t>(n)) == want) {
        fd = std::atoi(e->d_name);
        break;
      }
    }
    closedir(dir);
  }
  return fd;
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
  std::string head =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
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
  // The server keeps its end open while this end is: the descriptor found
  // for it stays that socket until `fd` closes.
  const unsigned long inode = answered && client_port > 0 ? SocketInode(port, client_port) : 0;
  const int server_end = inode != 0 ? SocketDescriptor(inode) : -1;
  if (server_end >= 0) {
    int on = 0;
    socklen_t len = sizeof on;
    if (getsockopt(server_end, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0) result = on != 0;
  }
  close(fd);
  return result;
}

}  // namespace loopback
