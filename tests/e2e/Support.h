// Running the built `logicprocessor` program as a user would, and reading
// what it leaves: the SQLite archive, the alert XML, the diagnostic CSV log.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace lp::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline fs::path SourceDir() {
  const char* dir = std::getenv("LP_SOURCE_DIR");
  return dir != nullptr ? dir : LP_SOURCE_DIR_DEFAULT;
}

inline fs::path CorpusDir() {
  if (const char* dir = std::getenv("LP_CORPUS_DIR")) return dir;
  return SourceDir() / ".." / "shared" / "corpus";
}

// Polls `done` until it holds or `limit` has passed; true when it held.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);  // a polling step, bounded by the deadline
  }
  return true;
}

// A started program; its standard output and error go to files.
class Program {
 public:
  Program(const std::vector<std::string>& args, const fs::path& work, const std::string& input = {})
      : outPath(work / ("stdout-" + std::to_string(counter) + ".txt")),
        errPath(work / ("stderr-" + std::to_string(counter) + ".txt")) {
    ++counter;
    std::vector<std::string> all{LP_HOST_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    fs::path inPath = work / "stdin.txt";
    WriteFile(inPath, input);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, work.c_str());
    int rc = posix_spawn(&pid, all[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + all[0]);
  }
  ~Program() {
    if (pid > 0 && !exited) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  void Signal(int signal) { kill(pid, signal); }
  pid_t Pid() const { return pid; }

  // The exit status, or -1 when the program did not end within `limit` (it is then killed).
  int Wait(std::chrono::milliseconds limit = 120s) {
    int status = 0;
    bool ended = Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      exited = true;
      return -1;
    }
    exited = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string Out() const { return ReadFile(outPath); }
  std::string Err() const { return ReadFile(errPath); }

 private:
  static inline int counter = 0;
  fs::path outPath, errPath;
  pid_t pid = -1;
  bool exited = false;
};

struct Result {
  int status;
  std::string out;
  std::string err;
};

inline Result RunProgram(const std::vector<std::string>& args, const fs::path& work, const std::string& input = {}) {
  Program p(args, work, input);
  int status = p.Wait();
  return {status, p.Out(), p.Err()};
}

// Another connection holding the archive's write lock until it is closed;
// null when it could not take it.
using ArchiveLock = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;
inline ArchiveLock LockArchive(const fs::path& archive) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open(archive.c_str(), &raw);
  ArchiveLock lock(raw, sqlite3_close);
  sqlite3_busy_timeout(raw, 20000);
  if (opened != SQLITE_OK || sqlite3_exec(raw, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    lock.reset();
  }
  return lock;
}

// Rows of an SQLite query, each column as text ("" for NULL).
inline std::vector<std::vector<std::string>> Query(const fs::path& database, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + database.string());
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    std::string error = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw std::runtime_error(sql + ": " + error);
  }
  std::vector<std::vector<std::string>> rows;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int c = 0; c < sqlite3_column_count(statement); ++c) {
      const unsigned char* text = sqlite3_column_text(statement, c);
      int bytes = sqlite3_column_bytes(statement, c);
      row.emplace_back(text != nullptr ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(bytes)) : "");
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

// The first column of the first row as a number; -1 when the database or
// the table is not there yet (for polling).
inline long long CountOrMinusOne(const fs::path& database, const std::string& sql) {
  try {
    auto rows = Query(database, sql);
    return rows.empty() || rows[0].empty() ? -1 : std::stoll(rows[0][0]);
  } catch (const std::exception&) {
    return -1;
  }
}

inline long long QueryNumber(const fs::path& database, const std::string& sql) {
  auto rows = Query(database, sql);
  if (rows.empty() || rows[0].empty()) throw std::runtime_error("no result: " + sql);
  return std::stoll(rows[0][0]);
}

// The number after "name: " at the start of a line of the summary, or -1.
inline long long SummaryValue(const std::string& summary, const std::string& name) {
  const std::string text = "\n" + summary;
  size_t at = text.find("\n" + name + ": ");
  if (at == std::string::npos) return -1;
  return std::stoll(text.substr(at + name.size() + 3));
}

// Lines of a file (without their LF; a CR before it kept out).
inline std::vector<std::string> Lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

}  // namespace lp::e2e
