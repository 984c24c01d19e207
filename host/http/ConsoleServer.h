// The console's HTTP(S) server: the pages and their scripts, and the JSON API
// under /api, read-only. On a loopback address it may run open; on any other
// it refuses to start without a bearer token or a password file, and then
// asks every request for it.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "http/ConsoleApi.h"

namespace httplib {
class Server;
}

namespace lp::host::http {

struct ConsoleOptions {
  std::string address = "127.0.0.1";
  int port = 8080;             // 0: any free port (Port() tells which)
  std::string tokenFile;       // a file holding the bearer token
  std::string passwordFile;    // a file holding "user:password" for HTTP basic login
  std::string certificate;     // PEM files: both given, the console speaks HTTPS
  std::string key;
};

// Whether `address` can only be reached from this machine.
bool IsLoopbackAddress(const std::string& address);

class ConsoleServer {
 public:
  ConsoleServer(ConsoleOptions options, std::shared_ptr<ConsoleApi> api);
  ~ConsoleServer();
  ConsoleServer(const ConsoleServer&) = delete;
  ConsoleServer& operator=(const ConsoleServer&) = delete;

  // Binds and starts serving on a thread of its own. False with `error` set
  // when the options are unsafe or incomplete, a secret cannot be read, or
  // the address cannot be bound.
  bool Start(std::string& error);
  int Port() const { return port; }
  // Stops accepting, finishes the requests in flight, ends the thread.
  void Stop();

 private:
  void Route();
  bool Authorized(const std::string& header) const;

  const ConsoleOptions options;
  std::shared_ptr<ConsoleApi> api;
  std::unique_ptr<httplib::Server> server;
  std::string token;        // empty: none asked for
  std::string credentials;  // "user:password"; empty: none asked for
  int port = 0;
  std::thread thread;
};

}  // namespace lp::host::http
