// How far `process` stored each input file: the archive keeps, in the same
// transaction as a batch's rows, the byte offset its last row ends at
// (lp::archive::SetInputMark). A later run of the same file skips what was
// stored and goes on from there; --restart reads it from the start.
//
// A file is known by its absolute path and a hash of its first bytes (up to
// the mark, at most kHeadBytes), so a file replaced by another of the same
// name (rotated, rewritten) is read from the start. Standard input and other streams are never marked.
#pragma once

#include <cstdint>
#include <string>

#include "logicprocessor/archive/Archive.h"

namespace lp::host {

// The name the archive knows file `name` by: its absolute path.
std::string InputKey(const std::string& name);
// The hash of the first `length` bytes of `fd` (at most InputPosition::kHeadBytes) that a mark holds.
std::string InputHeadHash(int fd, uint64_t length);

class InputPosition {
 public:
  // For file `name` open as `fd`; `url`: the archive's database URL. With
  // `restart`, the stored position is not read (and is overwritten).
  InputPosition(const std::string& name, int fd, const std::string& url, bool restart);
  // Forgets the mark (SetInputMark(nullptr)).
  ~InputPosition();
  InputPosition(const InputPosition&) = delete;
  InputPosition& operator=(const InputPosition&) = delete;

  // Bytes of the file an earlier run stored; 0 when none.
  uint64_t StoredOffset() const { return stored; }
  // The offset the next batch stored reaches: the end of the last row given to the pipeline.
  void RowEndsAt(uint64_t offset);

  static constexpr uint64_t kHeadBytes = 4096;

 private:
  const int fd;
  lp::archive::InputPosition mark;
  uint64_t stored = 0;
  uint64_t headLength = 0;
};

}  // namespace lp::host
