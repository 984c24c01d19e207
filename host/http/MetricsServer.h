// /metrics (the Prometheus text format) and /healthz for `logicprocessor run`,
// on a thread of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace lp::host::http {

class MetricsServer {
 public:
  // `render` makes the text of /metrics; `healthy` answers /healthz (200 or 503).
  MetricsServer(std::function<std::string()> render, std::function<bool()> healthy);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Binds `host`:`port` (port 0: any free one) and serves. False with `error` set.
  bool Start(const std::string& host, int port, std::string& error);
  int Port() const { return port; }
  void Stop();

 private:
  std::function<std::string()> render;
  std::function<bool()> healthy;
  std::unique_ptr<httplib::Server> server;
  int port = 0;
  std::thread thread;
};

}  // namespace lp::host::http
