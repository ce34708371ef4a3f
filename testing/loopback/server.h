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

// The head of the request that the calling thread serves, as it came over
// the wire (request line and header lines), or null on any other thread.
// The library decodes percent escapes in the header values it hands on.
const std::string* CurrentRequestHead();

// Resets the connection that the calling thread serves (a TCP RST at once;
// the descriptor stays open for that thread to close). Does nothing on any
// other thread.
void ResetCurrentConnection();

}  // namespace loopback
