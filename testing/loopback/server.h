// HTTP servers for loopback tests whose connections run in this project's
// code: each is served on one thread from accept to close, with TCP_NODELAY
// set, and an idle keep-alive connection ends as soon as the server stops.
// Test code only.
#pragma once

#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace loopback {

// cpp-httplib servers (configure, bind and listen as usual) whose
// connections are served as above.
std::unique_ptr<httplib::Server> NewHttpServer();
std::unique_ptr<httplib::Server> NewHttpsServer(const std::string& cert_file,
                                                const std::string& key_file);

// Binds `server` (of any kind) to `host` on `port`, any free port when 0,
// as bind_to_port and bind_to_any_port do, with room for as many
// connections waiting to be accepted as the kernel allows: the library
// listens with a backlog of 5, which a burst of connections from a client's
// threads overflows, and the kernel drops what it has no room for, which the
// client sends again only 1, 3, 7... s later. The port, or -1.
int Bind(httplib::Server& server, const std::string& host, int port = 0);

// The head of the request that the calling thread serves, as it came over
// the wire (request line and header lines), or null on any other thread.
// The library decodes percent escapes in the header values it hands on.
const std::string* CurrentRequestHead();

// Resets the connection that the calling thread serves (a TCP RST at once;
// the descriptor stays open for that thread to close). Does nothing on any
// other thread.
void ResetCurrentConnection();

}  // namespace loopback
