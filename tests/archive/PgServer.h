// A PostgreSQL server of the test's own, started in a temporary folder by
// tests/archive/pg_server.sh (never as root) and stopped at the end.
//
//   lp::testing::PgServer server;          // started
//   IDBAccess* db = CreateDbAccessForUrl(server.Url(), options);
//   server.Stop("immediate"); server.Start();
//   auto rows = server.Query("SELECT count(*) FROM syslog_messages");
//
// Link the test with lp_test_pgserver.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace lp::testing {

class PgServer {
 public:
  // Raises std::runtime_error, with the script's output, when no server starts.
  PgServer();
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // The libpq URL of the server's "lptest" database.
  const std::string& Url() const { return url; }
  // The folder the server lives in.
  const std::string& Folder() const { return folder; }
  // Stops the server: "fast" (orderly) or "immediate" (as if it crashed).
  void Stop(const std::string& mode = "fast");
  void Start();
  bool Running() const { return running; }

  // Runs `sql` on a connection of its own; every row as texts (a null is ""),
  // in the order the server returns them. Raises std::runtime_error on failure.
  std::vector<std::vector<std::string>> Query(const std::string& sql) const;
  // The single value of a query that returns one row of one column.
  std::string Value(const std::string& sql) const;

 private:
  std::string Run(const std::string& arguments) const;
  std::string folder;
  std::string url;
  bool running = false;
};

// Polls `done` every 5 ms until it holds or 60 seconds have passed (a
// server's restart and a store's reconnection included).
template <typename F>
bool Eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The one server of a test program, started on first use and stopped when
// the program ends.
PgServer& SuiteServer();

}  // namespace lp::testing
