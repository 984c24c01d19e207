#include "PgServer.h"

#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace lp::testing {
namespace {

std::string Script() {
  const char* source = std::getenv("LP_SOURCE_DIR");
  return std::string(source != nullptr ? source : LP_TEST_SOURCE_DIR) + "/tests/archive/pg_server.sh";
}

// The initdb template, in the temporary folder rather than the build folder:
// the server may run as another user (postgres, when the tests run as root),
// who cannot reach a build folder inside a home only its owner can read.
std::string Template() {
  return (std::filesystem::temp_directory_path() / ("lp-pg-template-" + std::to_string(getuid())) / "data")
      .string();
}

}  // namespace

PgServer::PgServer() {
  char name[] = "/tmp/lp-pg-XXXXXX";
  if (mkdtemp(name) == nullptr) throw std::runtime_error("cannot make a folder for PostgreSQL");
  folder = name;
  std::string out = Run("start");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  const size_t lastLine = out.rfind('\n');
  url = lastLine == std::string::npos ? out : out.substr(lastLine + 1);
  running = true;
}

PgServer::~PgServer() {
  try {
    if (running) Run("stop");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stopping the test PostgreSQL server: %s\n", e.what());
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

void PgServer::Stop(const std::string& mode) {
  Run("stop " + mode);
  running = false;
}

void PgServer::Start() {
  Run("start");
  running = true;
}

std::string PgServer::Run(const std::string& arguments) const {
  // `arguments` is the command word and an optional mode, both from this file.
  const size_t space = arguments.find(' ');
  std::string command = "LP_PG_TEMPLATE='" + Template() + "' '" + Script() + "' " +
                        arguments.substr(0, space) + " '" + folder + "'" +
                        (space == std::string::npos ? "" : arguments.substr(space)) + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int status = pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(command + " failed:\n" + out);
  }
  return out;
}

std::vector<std::vector<std::string>> PgServer::Query(const std::string& sql) const {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(url.c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error(std::string("test connection: ") + PQerrorMessage(conn.get()));
  }
  PQsetNoticeProcessor(conn.get(), [](void*, const char*) {}, nullptr);
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn.get(), sql.c_str()), &PQclear);
  ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    throw std::runtime_error(sql + ": " + PQresultErrorMessage(result.get()));
  }
  std::vector<std::vector<std::string>> rows;
  for (int r = 0; r < PQntuples(result.get()); ++r) {
    std::vector<std::string> row;
    for (int c = 0; c < PQnfields(result.get()); ++c) {
      row.emplace_back(PQgetvalue(result.get(), r, c),
                       static_cast<size_t>(PQgetlength(result.get(), r, c)));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string PgServer::Value(const std::string& sql) const {
  auto rows = Query(sql);
  if (rows.size() != 1 || rows[0].size() != 1) {
    throw std::runtime_error(sql + ": expected one value, got " + std::to_string(rows.size()) + " rows");
  }
  return rows[0][0];
}

PgServer& SuiteServer() {
  static PgServer server;
  return server;
}

}  // namespace lp::testing
