/*
 * Runs an httplib server on a thread the caller owns and ends it again; the server must outlive
 * that thread, which holds a reference to it.
 */
#include "http/Serving.h"

#include <httplib.h>

#include <chrono>

namespace lp::host::http {

int ServeOnThread(httplib::Server& server, const std::string& host, int port, std::thread& thread,
                  std::string& error) {
  // For port 0 the system's choice is returned; a fixed port comes back as asked, and a failed
  // bind gives -1.
  const int bound = port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
  if (bound <= 0) {
    error = "cannot listen on " + host + ":" + std::to_string(port);
    return -1;
  }
  thread = std::thread([&server] { server.listen_after_bind(); });
  // A stop before the server runs would be lost and the thread never end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!server.is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      error = "the server on " + host + ":" + std::to_string(bound) + " did not start";
      return -1;
    }
    std::this_thread::yield();
  }
  return bound;
}

// A null server and a thread never started or already joined are skipped, so a repeated call does
// no harm.
void StopServing(httplib::Server* server, std::thread& thread) {
  if (server != nullptr) server->stop();
  if (thread.joinable()) thread.join();
}

}  // namespace lp::host::http
