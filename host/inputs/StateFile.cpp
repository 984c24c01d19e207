/*
 * Replaces a small file by way of a `.part` sibling in the same directory, which keeps the final
 * rename within one file system, and reads one back in a single piece.
 */
#include "inputs/StateFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "net/Sockets.h"

namespace lp::host {

bool ReplaceStateFile(const std::string& path, const std::string& text, std::string& error) {
  const std::string temporary = path + ".part";
  Fd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  size_t written = 0;
  // write may take only part of the text, so each pass goes on from `written`; an interrupted call
  // is simply repeated.
  while (fd.get() >= 0 && written < text.size()) {
    const ssize_t n = write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // Flushed to the disk before it replaces the old one.
  if (fd.get() < 0 || written < text.size() || fsync(fd.get()) != 0) {
    error = "cannot write " + temporary + ": " + std::strerror(errno);
    return false;
  }
  fd.Reset();
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    error = "cannot replace " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::string ReadStateFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // A path that cannot be opened leaves the result empty, just like an empty file.
  text << in.rdbuf();
  return text.str();
}

}  // namespace lp::host
