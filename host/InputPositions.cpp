#include "InputPositions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace lp::host {
namespace {

// FNV-1a of the first 4 KiB, in hexadecimal.
std::string HeadHash(int fd) {
  char buffer[4096];
  const ssize_t n = pread(fd, buffer, sizeof buffer, 0);
  uint64_t hash = 1469598103934665603ull;
  for (ssize_t i = 0; i < n; ++i) {
    hash = (hash ^ static_cast<unsigned char>(buffer[i])) * 1099511628211ull;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

}  // namespace

InputPosition::InputPosition(const std::string& name, int fd, const std::string& url, bool restart) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::weakly_canonical(std::filesystem::absolute(name), error);
  mark.input = error ? name : absolute.string();
  mark.head = HeadHash(fd);
  struct stat info {};
  lp::archive::InputPosition found;
  if (!restart && fstat(fd, &info) == 0 && lp::archive::ReadInputPosition(url, mark.input, found) &&
      found.head == mark.head && found.offset > 0 && found.offset <= info.st_size) {
    stored = static_cast<uint64_t>(found.offset);
    mark.offset = found.offset;
  }
  lp::archive::SetInputMark(&mark);
}

InputPosition::~InputPosition() { lp::archive::SetInputMark(nullptr); }

}  // namespace lp::host
