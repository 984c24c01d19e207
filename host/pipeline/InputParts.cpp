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

// FNV-1a over the UTF-16 units: the same in every build, since stored marks depend on it.
uint8_t PartOfName(std::u16string_view name) {
  uint64_t hash = 1469598103934665603ull;
  for (char16_t c : name) hash = (hash ^ static_cast<uint16_t>(c)) * 1099511628211ull;
  return static_cast<uint8_t>(hash % kInputParts);
}

// The head hash of a part mark, and its parts: "HASH PART:OFFSET ...".
bool ReadPartHead(std::string_view head, std::string& hash, std::array<uint64_t, kInputParts>& parts) {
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

uint8_t ComputerParts::Of(const SyslogRecord& record) {
  const std::string_view source = SyslogSource(record, {}, options);
  auto it = partOfSource.find(source);
  if (it != partOfSource.end()) return it->second;
  const uint8_t part = PartOfName(ResolvedComputer(SourceComputerText(record, {}, options)));
  if (partOfSource.size() >= kRememberedSources) partOfSource.clear();
  partOfSource.emplace(std::string(source), part);
  return part;
}

void StoredParts::Load(const std::string& url, const std::string& key, int fd, uint64_t plainOffset, bool restart) {
  plain = most = plainOffset;
  parts.fill(0);
  struct stat info {};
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
      parts[p] = std::max(parts[p], read[p]);
      most = std::max(most, parts[p]);
    }
  }
}

PartMark::PartMark(const std::string& key, int fd_, size_t worker_, size_t workers_, const StoredParts& stored)
    : fd(fd_), worker(worker_), workers(workers_) {
  mark.input = "[" + std::to_string(worker) + "/" + std::to_string(workers) + "]" + key;
  for (size_t p = worker; p < kInputParts; p += workers) ends[p] = stored.Part(p);
}

void PartMark::Update() {
  uint64_t most = 0;
  for (size_t p = worker; p < kInputParts; p += workers) most = std::max(most, ends[p]);
  std::string head = InputHeadHash(fd, std::min<uint64_t>(most, InputPosition::kHeadBytes));
  for (size_t p = worker; p < kInputParts; p += workers) {
    if (ends[p] > 0) head += " " + std::to_string(p) + ":" + std::to_string(ends[p]);
  }
  mark.offset = static_cast<int64_t>(most);
  mark.head = std::move(head);
}

}  // namespace lp::host
