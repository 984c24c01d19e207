/*
 * Turns a process started as root into one running as a named user, in an order that matters:
 * files are handed over while root can still do so, then groups, then the user id.
 */
#include "service/Privileges.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace lp::host {

// On false, `error` says why, but steps already done are not undone: paths may have changed owner.
bool DropPrivileges(const std::string& user, std::string& error, const std::vector<std::string>& handOver) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  const int rc = getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0 || found == nullptr) {
    error = "user: there is no user '" + user + "'";
    return false;
  }
  // Already that user, by both real and effective id: nothing is handed over.
  if (geteuid() == found->pw_uid && getuid() == found->pw_uid) return true;
  if (geteuid() != 0) {
    error = "user: only root may become '" + user + "'";
    return false;
  }
  for (const std::string& path : handOver) {
    struct stat info {};
    // Paths that are missing or not root's are skipped; lstat and lchown act on a symbolic link
    // itself, not its target.
    if (lstat(path.c_str(), &info) != 0 || info.st_uid != 0) continue;
    if (lchown(path.c_str(), found->pw_uid, found->pw_gid) != 0) {
      error = "user: cannot give " + path + " to '" + user + "': " + std::strerror(errno);
      return false;
    }
  }
  // Groups first: once the user id is given up, they cannot be changed.
  if (initgroups(found->pw_name, found->pw_gid) != 0 || setgid(found->pw_gid) != 0 ||
      setuid(found->pw_uid) != 0) {
    error = "user: cannot become '" + user + "': " + std::strerror(errno);
    return false;
  }
  if (setuid(0) == 0) {  // root must be gone for good
    error = "user: root could be taken back after becoming '" + user + "'";
    return false;
  }
  return true;
}

}  // namespace lp::host
