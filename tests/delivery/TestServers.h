// The servers of tests/delivery/servers.py, started on loopback ports and
// ended with the test: an SMTP server (aiosmtpd) that keeps each message as a
// file, and an HTTP server that records each request.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace lp::delivery_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Debian's interpreter, where python3-aiosmtpd is installed.
inline const char* kPython = "/usr/bin/python3";

inline fs::path ServersScript() {
  const char* dir = std::getenv("LP_SOURCE_DIR");
  return fs::path(dir != nullptr ? dir : LP_SOURCE_DIR_DEFAULT) / "tests" / "delivery" / "servers.py";
}

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls `done` until it holds or `limit` passed; true when it held.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);  // a polling step, bounded by the deadline
  }
  return true;
}

// Runs a program to its end and returns its standard output.
inline std::string Output(std::vector<std::string> args, const fs::path& work) {
  const fs::path out = work / "output.txt";
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return ReadText(out);
}

class TestServer {
 public:
  // `args` follow servers.py; the ready file is added here.
  TestServer(const fs::path& work, std::vector<std::string> args) {
    static int counter = 0;
    const fs::path ready = work / ("ready-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
    std::vector<std::string> all{kPython, ServersScript().string()};
    all.insert(all.end(), args.begin(), args.end());
    all.insert(all.end(), {"--ready", ready.string()});
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const fs::path log = ready.string() + ".log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int rc = posix_spawn(&pid, kPython, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start the test server");
    if (!Eventually([&] { return fs::exists(ready); })) {
      Stop();
      throw std::runtime_error("the test server did not start: " + ReadText(log));
    }
    port = std::stoi(ReadText(ready));
  }
  ~TestServer() { Stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  void Stop() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }

  int port = 0;

 private:
  pid_t pid = -1;
};

// The requests an HTTP recorder logged, in order.
inline std::vector<nlohmann::json> Requests(const fs::path& log) {
  std::vector<nlohmann::json> requests;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) requests.push_back(nlohmann::json::parse(line));
  }
  return requests;
}

// The messages an SMTP server kept, read by Python's email package.
inline nlohmann::json Mail(const fs::path& directory, const fs::path& work) {
  if (!fs::exists(directory)) return nlohmann::json::array();
  return nlohmann::json::parse(Output({kPython, ServersScript().string(), "read-mail", directory.string()}, work));
}

inline size_t MessageCount(const fs::path& directory) {
  if (!fs::exists(directory)) return 0;
  size_t n = 0;
  for (const auto& entry : fs::directory_iterator(directory)) n += entry.path().extension() == ".json";
  return n;
}

// A self-signed certificate for 127.0.0.1, made once per test program.
inline void MakeCertificate(const fs::path& work, fs::path& cert, fs::path& key) {
  cert = work / "cert.pem";
  key = work / "key.pem";
  if (fs::exists(cert) && fs::exists(key)) return;
  Output({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out",
          cert.string(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
},
         work);
  if (!fs::exists(cert)) throw std::runtime_error("openssl made no certificate");
}

}  // namespace lp::delivery_test
