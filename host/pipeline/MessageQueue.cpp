#include "pipeline/MessageQueue.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace lp::host {
namespace {

// What a message costs in memory beyond its bytes (the strings and the deque slot).
constexpr size_t kOverhead = 2 * sizeof(std::string) + 16;

// A record of the disk part: text length (4 bytes), address length (2), address, text.
constexpr size_t kHeader = 6;

bool WriteAll(int fd, const char* data, size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t n = pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool ReadAll(int fd, char* data, size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t n = pread(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

MessageQueue::MessageQueue(QueueLimits limits_) : limits(std::move(limits_)) {
  if (limits.diskPath.empty()) return;
  diskFd = open(limits.diskPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (diskFd < 0) {
    throw std::runtime_error("cannot make the disk queue " + limits.diskPath + ": " + std::strerror(errno));
  }
}

MessageQueue::~MessageQueue() {
  if (diskFd >= 0) {
    close(diskFd);
    unlink(limits.diskPath.c_str());
  }
}

bool MessageQueue::Push(std::string_view text, std::string_view address) {
  address = address.substr(0, 0xFFFF);
  std::lock_guard lock(mutex);
  if (closed) {
    ++counters.refused;
    return false;
  }
  const size_t cost = text.size() + address.size() + kOverhead;
  bool taken = false;
  if (diskMessages == 0 && counters.memoryBytes + cost <= limits.memoryBytes) {
    memory.push_back({std::string(text), std::string(address)});
    counters.memoryBytes += cost;
    counters.peakMemoryBytes = std::max(counters.peakMemoryBytes, counters.memoryBytes);
    taken = true;
  } else {
    taken = SpillLocked(text, address);
  }
  if (!taken) {
    ++counters.refused;
    return false;
  }
  ++counters.pushed;
  ++counters.depth;
  ready.notify_one();
  return true;
}

bool MessageQueue::SpillLocked(std::string_view text, std::string_view address) {
  const uint64_t size = kHeader + address.size() + text.size();
  if (diskFd < 0 || text.size() > 0xFFFFFFFFu || counters.diskBytes + size > limits.diskBytes) return false;
  std::string record(kHeader, '\0');
  const uint32_t textLength = static_cast<uint32_t>(text.size());
  const uint16_t addressLength = static_cast<uint16_t>(address.size());
  std::memcpy(record.data(), &textLength, 4);
  std::memcpy(record.data() + 4, &addressLength, 2);
  record.append(address);
  record.append(text);
  if (!WriteAll(diskFd, record.data(), record.size(), diskWrite)) return false;
  diskWrite += size;
  ++diskMessages;
  ++counters.spilled;
  counters.diskBytes += size;
  counters.peakDiskBytes = std::max(counters.peakDiskBytes, counters.diskBytes);
  return true;
}

bool MessageQueue::ReadBackLocked(QueuedMessage& out) {
  char header[kHeader];
  uint32_t textLength = 0;
  uint16_t addressLength = 0;
  if (!ReadAll(diskFd, header, kHeader, diskRead)) return false;
  std::memcpy(&textLength, header, 4);
  std::memcpy(&addressLength, header + 4, 2);
  out.address.resize(addressLength);
  out.text.resize(textLength);
  if (!ReadAll(diskFd, out.address.data(), addressLength, diskRead + kHeader) ||
      !ReadAll(diskFd, out.text.data(), textLength, diskRead + kHeader + addressLength)) {
    return false;
  }
  const uint64_t size = kHeader + addressLength + textLength;
  diskRead += size;
  counters.diskBytes -= size;
  if (--diskMessages == 0) ResetDiskLocked();
  return true;
}

void MessageQueue::ResetDiskLocked() {
  // Drained: the file gives its space back and starts again at 0.
  diskWrite = diskRead = 0;
  counters.diskBytes = 0;
  if (ftruncate(diskFd, 0) != 0) {
    // Kept as it is; the next records overwrite it from the start.
  }
}

bool MessageQueue::Pop(std::vector<QueuedMessage>& out, size_t most,
                       std::chrono::steady_clock::time_point until) {
  out.clear();
  std::unique_lock lock(mutex);
  ready.wait_until(lock, until, [&] { return counters.depth > 0 || closed || woken; });
  woken = false;
  while (out.size() < most && !memory.empty()) {
    QueuedMessage& m = memory.front();
    counters.memoryBytes -= m.text.size() + m.address.size() + kOverhead;
    out.push_back(std::move(m));
    memory.pop_front();
    --counters.depth;
  }
  while (out.size() < most && diskMessages > 0) {
    QueuedMessage m;
    if (!ReadBackLocked(m)) {
      // The disk part cannot be read back: what it holds is lost, and counted.
      counters.refused += diskMessages;
      counters.depth -= diskMessages;
      diskMessages = 0;
      ResetDiskLocked();
      break;
    }
    out.push_back(std::move(m));
    --counters.depth;
  }
  if (memory.empty() && counters.memoryBytes != 0) counters.memoryBytes = 0;
  return !(closed && out.empty() && counters.depth == 0);
}

void MessageQueue::Wake() {
  std::lock_guard lock(mutex);
  woken = true;
  ready.notify_one();
}

void MessageQueue::Close() {
  std::lock_guard lock(mutex);
  closed = true;
  ready.notify_one();
}

QueueCounters MessageQueue::Counters() const {
  std::lock_guard lock(mutex);
  return counters;
}

}  // namespace lp::host
