// The built program started the way the fault tests need it: as another user
// (root writes any file, so permission faults need a user it is not), with a
// file size limit, and with its process id at hand.
#pragma once

#include <grp.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "Support.h"

namespace lp::e2e {

struct SpawnOptions {
  bool asNobody = false;     // when run as root: the program runs as nobody/nogroup
  long long fileSizeLimit = -1;  // RLIMIT_FSIZE in bytes, -1: none
};

class Spawned {
 public:
  Spawned(const std::vector<std::string>& args, const fs::path& work, const SpawnOptions& options = {})
      : outPath(work / ("spawned-out-" + std::to_string(counter) + ".txt")),
        errPath(work / ("spawned-err-" + std::to_string(counter) + ".txt")) {
    ++counter;
    std::vector<std::string> all{LP_HOST_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const bool drop = options.asNobody && getuid() == 0;
    // Everything the child needs is made before the fork: after it, only
    // calls that are safe in a child of a threaded process.
    const std::string out = outPath.string(), err = errPath.string(), dir = work.string();
    rlimit limit{static_cast<rlim_t>(options.fileSizeLimit), static_cast<rlim_t>(options.fileSizeLimit)};
    pid = fork();
    if (pid == 0) {
      const int in = open("/dev/null", O_RDONLY);
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(120);
      if (chdir(dir.c_str()) != 0) _exit(121);
      if (options.fileSizeLimit >= 0 && setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(122);
      if (drop && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(123);
      execv(argv[0], argv.data());
      _exit(124);
    }
    if (pid < 0) throw std::runtime_error("cannot fork");
  }
  ~Spawned() {
    if (pid > 0 && !exited) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  pid_t Pid() const { return pid; }
  void Signal(int signal) { kill(pid, signal); }

  // The exit status, 128 + the signal for a program a signal ended, or -1
  // when it did not end within `limit` (it is then killed).
  int Wait(std::chrono::milliseconds limit = 120s) {
    int status = 0;
    const bool ended = Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    exited = true;
    if (!ended) return -1;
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

// The processes whose parent is `parent`, each as "pid state" (state Z: a
// zombie), from /proc.
inline std::set<std::string> ChildrenOf(pid_t parent) {
  std::set<std::string> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold spaces, so read after the last ')'.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) children.insert(name + " " + state);
  }
  return children;
}

}  // namespace lp::e2e
