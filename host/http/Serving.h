// A cpp-httplib server on a thread of its own, shared by the console and the
// metrics endpoint.
#pragma once

#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace lp::host::http {

// Binds `host`:`port` (0: any free port) and serves on `thread`; returns once
// the server accepts, so that a Stop right after cannot be missed. The bound
// port, or -1 with `error` set.
int ServeOnThread(httplib::Server& server, const std::string& host, int port, std::thread& thread,
                  std::string& error);

// Stops accepting, finishes the requests in flight and ends the thread.
void StopServing(httplib::Server* server, std::thread& thread);

}  // namespace lp::host::http
