// Input positions when several engine threads share one file's rows.
//
// The rows of a file are split into kInputParts parts by the computer each
// resolves to, and each part's rows all go to one thread (PartOwners), in
// the order of the file. So what is stored of a part is always a prefix of
// that part's rows, whatever the other parts did: each thread keeps, in the
// transaction of each of its batches, the end offset of the last stored row
// of each part it knows of (the part mark "[w/N]" + the file's name, the
// parts listed in the mark's head after the file's head hash: its own parts
// as far as stored, the others as an earlier run left them). A later run
// skips a row when it ends at or before the file's own mark (a run on one
// thread) or before the mark of its part, whichever thread count and
// sharing of the parts the earlier run had.
// Parts are found the same way in every run, given the same configuration
// and --computer: a row is skipped exactly when it was stored.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Pipeline.h"
#include "logicprocessor/archive/Archive.h"
#include "parse/SyslogParser.h"
#include "parse/W3cParser.h"

namespace lp::host {

constexpr size_t kInputParts = 256;

// The part of the computer named `resolved` (a hash of the name, the same in every build).
uint16_t PartOfComputer(std::u16string_view resolved);

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
};

// The part of the rows of each computer.
class ComputerParts {
 public:
  explicit ComputerParts(const PipelineOptions& options) : options(options) {}
  // The part of the row FillSyslogRow makes from `record` sent from `address`.
  uint16_t Of(const SyslogRecord& record, std::string_view address = {});

 private:
  PipelineOptions options;
  std::unordered_map<std::string, uint16_t, TextHash, std::equal_to<>> partOfSource;  // bounded
};

// The web server of each W3C entry, as Pipeline::W3cServerName names it,
// and its part.
class ServerParts {
 public:
  struct Server {
    std::u16string name;
    uint16_t part = 0;
  };
  explicit ServerParts(const PipelineOptions& options);
  // For an entry of a file called `fileName`; valid until the next call.
  const Server& Of(const W3cRecord& record, std::u16string_view fileName);

 private:
  static Server Resolved(std::u16string text);
  const bool named;  // every entry's server is the one --computer names
  Server fixed;      // that one
  std::unordered_map<std::string, Server, TextHash, std::equal_to<>> byComputerName;  // bounded
  std::u16string lastFile;
  Server fileServer;  // of lastFile
  bool fileKnown = false;
};

// Which of `workers` threads takes the rows of each part: the one with the
// fewest parts when the part is first seen, so that computers spread evenly
// whatever their names hash to. Fixed for the life of the object; any thread.
class PartOwners {
 public:
  explicit PartOwners(size_t workers);
  size_t Of(uint16_t part);

 private:
  std::array<std::atomic<int32_t>, kInputParts> owner;  // -1: not seen yet
  std::mutex mutex;  // guards partsOf, and the first setting of each owner
  std::vector<size_t> partsOf;  // parts each worker has
};

// What earlier runs stored of one file.
class StoredParts {
 public:
  // For file `key` (InputKey), open as `fd`; `plain`: the offset its own mark
  // holds (InputPosition::StoredOffset). With `restart`, nothing is read.
  void Load(const std::string& url, const std::string& key, int fd, uint64_t plain, bool restart);

  uint64_t Plain() const { return plain; }
  // The end of the last stored row of `part` (at least Plain()).
  uint64_t Part(size_t part) const { return parts[part] > plain ? parts[part] : plain; }
  // Whether any part reaches past the file's own mark.
  bool BeyondPlain() const { return most > plain; }
  // Whether the row whose line ends at `end` was stored; `partOf()` gives its
  // part, asked only when the offsets alone do not tell.
  template <typename PartOf>
  bool Stored(uint64_t end, PartOf partOf) const {
    if (end <= plain) return true;
    if (end > most) return false;
    return end <= parts[partOf()];
  }

 private:
  uint64_t plain = 0;
  uint64_t most = 0;
  std::array<uint64_t, kInputParts> parts{};
};

// The part mark of thread `worker` of `workers` for one file.
class PartMark {
 public:
  PartMark(const std::string& key, int fd, size_t worker, size_t workers, const StoredParts& stored);
  PartMark(const PartMark&) = delete;
  PartMark& operator=(const PartMark&) = delete;
  // The row of `part` ending at `end` is in the batch being filled.
  void RowEndsAt(size_t part, uint64_t end) { ends[part] = end; }
  // Brings Mark() up to date with the rows given: before each store.
  void Update();
  const lp::archive::InputPosition* Mark() const { return &mark; }

 private:
  const int fd;
  const uint64_t plain;  // the file's own mark: parts no further than it need no entry
  std::array<uint64_t, kInputParts> ends{};
  lp::archive::InputPosition mark;
};

}  // namespace lp::host
