/*
 * Answers /metrics and /healthz by calling the two functions given at construction, anew for each
 * request. They run on the server's threads, so both must tolerate being called concurrently with
 * each other and with the rest of the program.
 */
#include "http/MetricsServer.h"

#include <httplib.h>

#include "http/Serving.h"

namespace lp::host::http {

MetricsServer::MetricsServer(std::function<std::string()> render, std::function<bool()> healthy)
    : render(std::move(render)), healthy(std::move(healthy)) {}

MetricsServer::~MetricsServer() { Stop(); }

bool MetricsServer::Start(const std::string& host, int wanted, std::string& error) {
  server = std::make_unique<httplib::Server>();
  server->Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(render(), "text/plain; version=0.0.4; charset=utf-8");
  });
  server->Get("/healthz", [this](const httplib::Request&, httplib::Response& response) {
    const bool ok = healthy();
    response.status = ok ? 200 : 503;
    response.set_content(ok ? "ok\n" : "the engine has not reported for a while\n", "text/plain");
  });
  port = ServeOnThread(*server, host, wanted, thread, error);
  if (port <= 0) {
    error += " (metrics)";
    // ServeOnThread may have started the thread before giving up; it must end before the server it
    // uses is destroyed.
    StopServing(server.get(), thread);
    server.reset();
    return false;
  }
  return true;
}

void MetricsServer::Stop() { StopServing(server.get(), thread); }

}  // namespace lp::host::http
