#include "InputPositions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "Commands.h"
#include "logicprocessor/common/Utf.h"

namespace lp::host {

// FNV-1a of the first `length` bytes (at most kHeadBytes), in hexadecimal.
std::string InputHeadHash(int fd, uint64_t length) {
  char buffer[InputPosition::kHeadBytes];
  const ssize_t n = pread(fd, buffer, static_cast<size_t>(std::min<uint64_t>(length, sizeof buffer)), 0);
  uint64_t hash = 1469598103934665603ull;
  for (ssize_t i = 0; i < n; ++i) {
    hash = (hash ^ static_cast<unsigned char>(buffer[i])) * 1099511628211ull;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

std::string InputKey(const std::string& name) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::weakly_canonical(std::filesystem::absolute(name), error);
  return error ? name : absolute.string();
}

InputPosition::InputPosition(const std::string& name, int fd_, const std::string& url, bool restart) : fd(fd_) {
  mark.input = InputKey(name);
  struct stat info {};
  lp::archive::InputPosition found;
  if (!restart && fstat(fd, &info) == 0 && lp::archive::ReadInputPosition(url, lp::archive::SpoolPathFor(lp::text::ToUtf16(LogDirectory())), mark.input, found) &&
      found.offset > 0 && found.offset <= info.st_size &&
      found.head == InputHeadHash(fd, static_cast<uint64_t>(found.offset))) {
    stored = static_cast<uint64_t>(found.offset);
  }
  RowEndsAt(stored);
  lp::archive::SetInputMark(&mark);
}

void InputPosition::RowEndsAt(uint64_t offset) {
  mark.offset = static_cast<int64_t>(offset);
  // The hash covers the bytes up to the mark, while the mark is short of
  // kHeadBytes: bytes added later to a short file do not change it.
  const uint64_t length = std::min<uint64_t>(offset, kHeadBytes);
  if (length != headLength || mark.head.empty()) {
    headLength = length;
    mark.head = InputHeadHash(fd, length);
  }
}

InputPosition::~InputPosition() { lp::archive::SetInputMark(nullptr); }

}  // namespace lp::host
