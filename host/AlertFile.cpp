/*
 * Opens the file that a run's alerts go to and puts it in place under its final name. Open first
 * turns down paths that name another file of the run, then regular files with foreign content, and
 * only then creates a temporary file beside the target. The rename over the target comes either at
 * once or in Finish, which the destructor also calls. A non-empty `temporary` means that a rename
 * is still owed.
 */
#include "AlertFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "Commands.h"
#include "logicprocessor/archive/Archive.h"
#include "logicprocessor/common/Utf.h"
#include "logicprocessor/settings/Delivery.h"

namespace lp::host {

namespace fs = std::filesystem;

namespace {

// Whether two paths name one file: the same inode when both exist, else the
// same path once made absolute and normal.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  // Comparing device and inode also catches hard links and symbolic links, which differ as paths.
  if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  std::error_code e1, e2, e3, e4;
  // A file that does not exist yet has no inode. The path is made absolute first because
  // weakly_canonical can leave a relative path relative when no leading part of it exists. Any
  // error counts as "not the same".
  const fs::path pa = fs::weakly_canonical(fs::absolute(a, e1), e2);
  const fs::path pb = fs::weakly_canonical(fs::absolute(b, e3), e4);
  return !e1 && !e2 && !e3 && !e4 && pa == pb;
}

// What the run must not overwrite, each with the word that names it.
std::vector<std::pair<std::string, std::string>> ProtectedFiles(const std::vector<std::string>& inputs,
                                                                const std::string& archiveUrl,
                                                                const std::string& logDirectory) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::string& input : inputs) {
    if (input != "-") files.emplace_back(input, "an input of this run");
  }
  const std::string archive = SqliteFile(archiveUrl);
  if (!archive.empty()) {
    // SQLite keeps its journal files beside the database, so for a.db this also protects a.db-wal,
    // a.db-shm and a.db-journal.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) files.emplace_back(archive + suffix, "the archive");
  }
  const fs::path log = logDirectory.empty() ? fs::path(".") : fs::path(logDirectory);
  files.emplace_back((log / "LogicProcessor.csv").string(), "the diagnostic log");
  files.emplace_back(lp::archive::SpoolPathFor(lp::text::ToUtf16(logDirectory)), "the spool");
  const lp::settings::DeliverySettings delivery = lp::settings::GetDeliverySettings();
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) files.emplace_back(delivery.outboxPath + suffix, "the outbox");
  for (const lp::settings::ChannelSettings& c : delivery.channels) {
    if (!c.path.empty()) files.emplace_back(c.path, "the file of delivery channel " + c.name);
  }
  return files;
}

// Whether the existing regular file `path` is empty or holds alert output.
bool HoldsAlertsOrNothing(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[64] = {};
  in.read(head, sizeof head);
  // A file shorter than the buffer makes read fail, but gcount still tells how many bytes arrived.
  const std::string_view text(head, static_cast<size_t>(in.gcount()));
  const size_t start = text.find_first_not_of(" \t\r\n");
  // XML alert elements, or JSON lines of alerts (--format json).
  return start == std::string_view::npos || text.substr(start).rfind("<alert", 0) == 0 ||
         text.substr(start).rfind("{\"type\":", 0) == 0;
}

}  // namespace

std::unique_ptr<AlertFile> AlertFile::Open(const std::string& path, Replace when, const std::vector<std::string>& inputs,
                                           const std::string& archiveUrl, const std::string& logDirectory,
                                           std::string& error) {
  // This must come before any open, since mode "w" below would empty the file.
  for (const auto& [file, what] : ProtectedFiles(inputs, archiveUrl, logDirectory)) {
    if (SameFile(path, file)) {
      error = path + " is " + what + "; the alerts need a file of their own";
      return nullptr;
    }
  }
  struct stat existing {};
  const bool exists = stat(path.c_str(), &existing) == 0;
  // A rename would put a regular file where the device or pipe stood, so these are opened
  // directly. The empty temporary name leaves Finish only the closing.
  if (exists && !S_ISREG(existing.st_mode)) {
    std::FILE* file = std::fopen(path.c_str(), "w");  // a terminal, a pipe, /dev/null: written as it is
    if (file == nullptr) error = path + ": " + std::strerror(errno);
    return file == nullptr ? nullptr : std::unique_ptr<AlertFile>(new AlertFile(path, "", file));
  }
  if (exists && !HoldsAlertsOrNothing(path)) {
    error = path + " exists and does not hold alerts; it is not replaced (remove it, or name another file)";
    return nullptr;
  }
  // mkstemp overwrites the six X in place, so `temporary` then holds the real name. Being in the
  // target's directory keeps the rename within one file system.
  std::string temporary = path + ".XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) {
    error = path + ": cannot make a file beside it: " + std::strerror(errno);
    return nullptr;
  }
  // mkstemp creates the file with mode 0600, so the replaced file's permission bits are carried
  // over. The mask drops the file type bits.
  fchmod(fd, exists ? existing.st_mode & 07777 : 0644);
  std::FILE* file = fdopen(fd, "w");
  if (file == nullptr) {
    error = path + ": " + std::strerror(errno);
    close(fd);
    unlink(temporary.c_str());
    return nullptr;
  }
  std::unique_ptr<AlertFile> alerts(new AlertFile(path, temporary, file));
  // The open stream follows the file, not its name, so alerts written after this rename land in
  // `path`. Otherwise the old file stays until Finish.
  if (when == Replace::AtOnce) {
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
      error = path + ": " + std::strerror(errno);
      unlink(temporary.c_str());
      // Keeps the destructor from trying to rename the file just unlinked; it still closes the
      // stream.
      alerts->temporary.clear();
      return nullptr;
    }
    alerts->temporary.clear();
  }
  return alerts;
}

bool AlertFile::Finish(std::string& error) {
  bool ok = true;
  if (file != nullptr) {
    // fclose writes out what is still buffered, so a full disk may show up only here. The stream
    // is gone even when it fails, hence the null.
    ok = std::fclose(file) == 0;
    file = nullptr;
    if (!ok) error = path + ": " + std::strerror(errno);
  }
  if (!temporary.empty()) {
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
      error = "the alerts stay in " + temporary + ": cannot rename it to " + path + ": " + std::strerror(errno);
      ok = false;
    }
    // Cleared after a failed rename too, so a second call does nothing and the alerts stay under
    // the name given in the error.
    temporary.clear();
  }
  return ok;
}

// A run that ends another way (an exception) still puts its alerts in place:
// they are those of rows that were handed to the archive.
AlertFile::~AlertFile() {
  std::string ignored;
  Finish(ignored);
}

}  // namespace lp::host
