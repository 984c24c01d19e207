/*
 * Assigns log rows to hash parts by resolved computer name, assigns those parts to workers, and
 * converts per-part progress to and from stored marks. StoredParts::Load merges the marks of
 * earlier runs into one end offset per part; PartMark starts from those offsets and writes them
 * back in the text form ReadPartHead parses. That form and PartOfComputer must therefore stay in
 * step with marks already stored.
 */
#include "pipeline/InputParts.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include "Commands.h"
#include "InputPositions.h"
#include "logicprocessor/common/Utf.h"

namespace lp::host {
namespace {

// Source texts whose part is remembered; a flood of made-up names starts the memory again.
constexpr size_t kRememberedSources = 16384;

// The head hash of a part mark, and its parts: "HASH PART:OFFSET ...".
bool ReadPartHead(std::string_view head, std::string& hash, std::array<uint64_t, kInputParts>& parts) {
  // A head with no space is all hash and lists no parts, which still counts as valid. On a
  // malformed item the outputs may be half filled, so callers must drop them when this returns
  // false.
  const size_t space = head.find(' ');
  hash = std::string(head.substr(0, space));
  head.remove_prefix(space == std::string_view::npos ? head.size() : space + 1);
  while (!head.empty()) {
    const size_t end = std::min(head.find(' '), head.size());
    const std::string_view item = head.substr(0, end);
    head.remove_prefix(end == head.size() ? end : end + 1);
    const size_t colon = item.find(':');
    size_t part = 0;
    uint64_t offset = 0;
    if (colon == std::string_view::npos ||
        std::from_chars(item.data(), item.data() + colon, part).ec != std::errc() ||
        std::from_chars(item.data() + colon + 1, item.data() + item.size(), offset).ec != std::errc() ||
        part >= kInputParts) {
      return false;
    }
    parts[part] = std::max(parts[part], offset);
  }
  return true;
}

}  // namespace

// FNV-1a over the UTF-16 units: the same in every build, since stored marks depend on it.
uint16_t PartOfComputer(std::u16string_view resolved) {
  uint64_t hash = 1469598103934665603ull;
  for (char16_t c : resolved) hash = (hash ^ static_cast<uint16_t>(c)) * 1099511628211ull;
  // With 256 parts this keeps the low eight bits of the hash. Another kInputParts would move
  // computers to other parts, and stored marks would then be matched against the wrong rows.
  return static_cast<uint16_t>(hash % kInputParts);
}

uint16_t ComputerParts::Of(const SyslogRecord& record, std::string_view address) {
  const std::string_view source = SyslogSource(record, address, options);
  auto it = partOfSource.find(source);
  if (it != partOfSource.end()) return it->second;
  const uint16_t part = PartOfComputer(ResolvedComputer(SourceComputerText(record, address, options)));
  // Clearing before the insert keeps the new entry; forgotten sources are simply resolved again.
  if (partOfSource.size() >= kRememberedSources) partOfSource.clear();
  partOfSource.emplace(std::string(source), part);
  return part;
}

ServerParts::ServerParts(const PipelineOptions& options)
    : named(!options.w3cComputer.empty()), fixed{options.w3cComputer, PartOfComputer(options.w3cComputer)} {}

ServerParts::Server ServerParts::Resolved(std::u16string text) {
  Server server;
  server.name = ResolvedComputer(text);
  server.part = PartOfComputer(server.name);
  return server;
}

// Entries that name no computer share one server, worked out again only when the file name
// changes; fileKnown makes the first call resolve even for an empty name. The reference points
// into the map or to fileServer, which a later call may clear or overwrite.
const ServerParts::Server& ServerParts::Of(const W3cRecord& record, std::u16string_view fileName) {
  if (named) return fixed;
  const std::string_view computer = record.Text(W3cText::ComputerName);
  if (computer.empty()) {
    if (!fileKnown || lastFile != fileName) {
      lastFile = fileName;
      fileServer = Resolved(W3cServerText(record, fileName));
      fileKnown = true;
    }
    return fileServer;
  }
  auto it = byComputerName.find(computer);
  if (it != byComputerName.end()) return it->second;
  if (byComputerName.size() >= kRememberedSources) byComputerName.clear();
  return byComputerName.emplace(std::string(computer), Resolved(W3cServerText(record, fileName))).first->second;
}

void StoredParts::Load(const std::string& url, const std::string& key, int fd, uint64_t plainOffset, bool restart) {
  plain = most = plainOffset;
  parts.fill(0);
  struct stat info {};
  // With restart, or when the file cannot be examined, only plainOffset counts as stored.
  if (restart || fstat(fd, &info) != 0) return;
  for (const lp::archive::InputPosition& found : lp::archive::ReadInputPartPositions(url, lp::archive::SpoolPathFor(lp::text::ToUtf16(LogDirectory())), key)) {
    std::string hash;
    std::array<uint64_t, kInputParts> read{};
    // A mark of an earlier file of the same name (another head), or one that
    // reaches past the end of the file, tells nothing of this one.
    if (found.offset <= 0 || found.offset > info.st_size || !ReadPartHead(found.head, hash, read) ||
        hash != InputHeadHash(fd, static_cast<uint64_t>(found.offset))) {
      continue;
    }
    for (size_t p = 0; p < kInputParts; ++p) {
      read[p] = std::min<uint64_t>(read[p], static_cast<uint64_t>(found.offset));
      // Several workers' marks may list the same part, so the furthest end wins: 900 in one and
      // 1200 in another gives 1200.
      parts[p] = std::max(parts[p], read[p]);
      most = std::max(most, parts[p]);
    }
  }
}

PartOwners::PartOwners(size_t workers) : partsOf(workers == 0 ? 1 : workers, 0) {
  for (std::atomic<int32_t>& o : owner) o.store(-1, std::memory_order_relaxed);
}

size_t PartOwners::Of(uint16_t part) {
  const int32_t known = owner[part].load(std::memory_order_acquire);
  if (known >= 0) return static_cast<size_t>(known);
  std::lock_guard lock(mutex);
  // Another thread may have chosen between the first load and the lock, so the owner is read
  // again.
  int32_t chosen = owner[part].load(std::memory_order_relaxed);
  if (chosen < 0) {
    // Ties go to the lowest index: counts {2,1,1} pick worker 1 and become {2,2,1}.
    chosen = static_cast<int32_t>(std::min_element(partsOf.begin(), partsOf.end()) - partsOf.begin());
    ++partsOf[static_cast<size_t>(chosen)];
    owner[part].store(chosen, std::memory_order_release);
  }
  return static_cast<size_t>(chosen);
}

PartMark::PartMark(const std::string& key, int fd_, size_t worker, size_t workers, const StoredParts& stored)
    : fd(fd_), plain(stored.Plain()) {
  mark.input = "[" + std::to_string(worker) + "/" + std::to_string(workers) + "]" + key;
  // Starting from the stored ends keeps the progress of parts this worker never receives in its
  // mark.
  for (size_t p = 0; p < kInputParts; ++p) ends[p] = stored.Part(p);
}

void PartMark::Update() {
  const uint64_t most = *std::max_element(ends.begin(), ends.end());
  std::string head = InputHeadHash(fd, std::min<uint64_t>(most, InputPosition::kHeadBytes));
  for (size_t p = 0; p < kInputParts; ++p) {
    // With plain at 1000, ends of 1500 for part 3 and 1000 for part 7 add only " 3:1500", and the
    // mark's offset becomes 1500.
    if (ends[p] > plain) head += " " + std::to_string(p) + ":" + std::to_string(ends[p]);
  }
  mark.offset = static_cast<int64_t>(most);
  mark.head = std::move(head);
}

}  // namespace lp::host
