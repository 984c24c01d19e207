#include "pipeline/MessageQueue.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace lp::host {
namespace {

// What a message costs in memory beyond its bytes (its entry in a block, and
// the room blocks leave).
constexpr size_t kOverhead = 2 * sizeof(std::string) + 16;
// The memory part's messages go into blocks of about this many bytes.
constexpr size_t kBlockBytes = 256u << 10;

// A record of the disk part: text length (4 bytes), address length (2), kind
// (1), address, text.
constexpr size_t kHeader = 7;
constexpr size_t kWritePiece = 256u << 10;
constexpr size_t kReadPiece = 1u << 20;
// A durable disk part begins with this and the offset of the first record not
// yet handed out (8 bytes, this machine's order).
constexpr char kMagic[8] = {'L', 'P', 'Q', 'U', 'E', 'U', 'E', '1'};
constexpr uint64_t kFileHeader = 16;
// A durable disk part writes out what was appended at least this often.
constexpr auto kDurableFlush = std::chrono::milliseconds(10);

// All of `size` bytes at `offset` through `io` (pread or pwrite), which may
// move fewer at a time; false when it fails or reaches the end of the file.
template <typename Data, typename Io>
bool MoveAll(Io io, int fd, Data* data, size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t n = io(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const char* data, size_t size, uint64_t offset) {
  return MoveAll(::pwrite, fd, data, size, offset);
}

bool ReadAll(int fd, char* data, size_t size, uint64_t offset) { return MoveAll(::pread, fd, data, size, offset); }

}  // namespace

MessageQueue::MessageQueue(QueueLimits limits_) : limits(std::move(limits_)) {
  if (limits.diskPath.empty()) return;
  // Another program may run with the same log directory: the file is locked,
  // and one that is taken leaves this queue a file of its own.
  for (int attempt = 0; attempt < 2 && diskFd < 0; ++attempt) {
    if (attempt == 1) limits.diskPath += "-" + std::to_string(getpid());
    diskFd = open(limits.diskPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (diskFd < 0) break;
    if (flock(diskFd, LOCK_EX | LOCK_NB) != 0) {
      close(diskFd);
      diskFd = -1;
    }
  }
  if (diskFd < 0 || (!limits.durable && ftruncate(diskFd, 0) != 0)) {
    throw std::runtime_error("cannot make the disk queue " + limits.diskPath + ": " + std::strerror(errno));
  }
  if (limits.durable) {
    std::lock_guard lock(mutex);
    RestoreLocked();
    flusher = std::thread([this] { FlushLoop(); });
  }
}

MessageQueue::~MessageQueue() {
  if (flusher.joinable()) {
    {
      std::lock_guard lock(mutex);
      stopFlusher = true;
      flushWake.notify_all();
    }
    flusher.join();
  }
  if (diskFd >= 0) {
    std::lock_guard lock(mutex);
    // A durable part keeps what was not handed out for the next process.
    const bool keep = limits.durable && FlushWritesLocked() && diskMessages > 0;
    close(diskFd);
    if (!keep) unlink(limits.diskPath.c_str());
  }
}

// Takes over what an earlier process left in a durable disk part: the
// records after its consumed offset, up to the last whole one.
void MessageQueue::RestoreLocked() {
  struct stat info {};
  char header[kFileHeader] = {};
  uint64_t consumed = kFileHeader;
  const bool known = fstat(diskFd, &info) == 0 && static_cast<uint64_t>(info.st_size) >= kFileHeader &&
                     ReadAll(diskFd, header, kFileHeader, 0) && std::memcmp(header, kMagic, sizeof kMagic) == 0;
  if (known) std::memcpy(&consumed, header + sizeof kMagic, sizeof consumed);
  const uint64_t size = known ? static_cast<uint64_t>(info.st_size) : 0;
  if (!known || consumed < kFileHeader || consumed > size) {
    // A new file (or one this queue cannot read): start empty.
    consumed = kFileHeader;
    if (ftruncate(diskFd, 0) != 0) throw std::runtime_error("cannot reset the disk queue " + limits.diskPath);
  }
  uint64_t end = consumed;
  uint64_t count = 0;
  for (char record[kHeader]; end + kHeader <= size && ReadAll(diskFd, record, kHeader, end);) {
    uint32_t textLength = 0;
    uint16_t addressLength = 0;
    std::memcpy(&textLength, record, 4);
    std::memcpy(&addressLength, record + 4, 2);
    const uint64_t next = end + kHeader + addressLength + textLength;
    if (next > size) break;  // cut short when the earlier process ended
    end = next;
    ++count;
  }
  if (known && end < size && ftruncate(diskFd, static_cast<off_t>(end)) != 0) {
    throw std::runtime_error("cannot cut the disk queue " + limits.diskPath + " back to its last record");
  }
  fileEnd = end;
  readStart = consumed;
  diskMessages = count;
  counters.restored = count;
  counters.depth += count;
  counters.diskBytes = end - consumed;
  counters.peakDiskBytes = counters.diskBytes;
  if (count == 0) {
    ResetDiskLocked();
  } else {
    WriteConsumedLocked();
  }
}

// Records the offset of the first record not yet handed out.
void MessageQueue::WriteConsumedLocked() {
  char header[kFileHeader];
  std::memcpy(header, kMagic, sizeof kMagic);
  const uint64_t consumed = readStart + readCursor;
  std::memcpy(header + sizeof kMagic, &consumed, sizeof consumed);
  if (!WriteAll(diskFd, header, kFileHeader, 0)) {
    // Kept as it was: a restart hands out again what followed it.
  }
}

// Writes out what was appended and syncs it, every kDurableFlush. The write
// (into the system's cache, which SIGKILL does not lose) holds the lock; the
// sync, which can take milliseconds, does not, so inputs never wait for it.
void MessageQueue::FlushLoop() {
  std::unique_lock lock(mutex);
  while (!stopFlusher) {
    flushWake.wait_for(lock, kDurableFlush, [&] { return stopFlusher; });
    if (!writeBuffer.empty() && !FlushWritesLocked()) {
      // Tried again with the next records; the reader reports what cannot be read back.
    }
    if (!unsynced) continue;
    unsynced = false;
    lock.unlock();
    fdatasync(diskFd);
    lock.lock();
    ++counters.syncs;
  }
}

bool MessageQueue::Push(std::string_view text, std::string_view address, MessageKind kind) {
  return Offer(text, address, kind, true);
}

bool MessageQueue::TryPush(std::string_view text, std::string_view address, MessageKind kind) {
  return Offer(text, address, kind, false);
}

bool MessageQueue::Offer(std::string_view text, std::string_view address, MessageKind kind, bool countRefusal) {
  address = address.substr(0, 0xFFFF);
  std::lock_guard lock(mutex);
  if (closed) {
    if (countRefusal) ++counters.refused;
    return false;
  }
  const size_t cost = text.size() + address.size() + kOverhead;
  bool taken = false;
  if (!limits.durable && diskMessages == 0 && counters.memoryBytes + cost <= limits.memoryBytes) {
    if (memory.empty() || memory.back().Bytes() >= kBlockBytes) memory.emplace_back();
    memory.back().Add(text, address, kind);
    counters.memoryBytes += cost;
    counters.peakMemoryBytes = std::max(counters.peakMemoryBytes, counters.memoryBytes);
    taken = true;
  } else {
    taken = SpillLocked(text, address, kind);
  }
  if (!taken) {
    if (countRefusal) ++counters.refused;
    return false;
  }
  ++counters.pushed;
  ++counters.depth;
  if (counters.depth >= wakeAt) ready.notify_one();
  return true;
}

bool MessageQueue::SpillLocked(std::string_view text, std::string_view address, MessageKind kind) {
  const uint64_t size = kHeader + address.size() + text.size();
  if (diskFd < 0 || text.size() > 0xFFFFFFFFu || counters.diskBytes + size > limits.diskBytes) return false;
  const uint32_t textLength = static_cast<uint32_t>(text.size());
  const uint16_t addressLength = static_cast<uint16_t>(address.size());
  char header[kHeader];
  std::memcpy(header, &textLength, 4);
  std::memcpy(header + 4, &addressLength, 2);
  header[6] = static_cast<char>(kind);
  writeBuffer.append(header, kHeader);
  writeBuffer.append(address);
  writeBuffer.append(text);
  if (writeBuffer.size() >= kWritePiece && !FlushWritesLocked()) {
    writeBuffer.resize(writeBuffer.size() - size);
    return false;
  }
  ++diskMessages;
  ++counters.spilled;
  counters.diskBytes += size;
  counters.peakDiskBytes = std::max(counters.peakDiskBytes, counters.diskBytes);
  return true;
}

bool MessageQueue::FlushWritesLocked() {
  if (writeBuffer.empty()) return true;
  if (!WriteAll(diskFd, writeBuffer.data(), writeBuffer.size(), fileEnd)) return false;
  fileEnd += writeBuffer.size();
  writeBuffer.clear();
  if (limits.durable) {
    WriteConsumedLocked();
    unsynced = true;  // the flusher syncs it, without the lock
  }
  return true;
}

bool MessageQueue::EnsureReadableLocked(size_t bytes) {
  if (readBuffer.size() - readCursor >= bytes) return true;
  // Keep the unread tail, then read the next piece after it.
  readBuffer.erase(0, readCursor);
  readStart += readCursor;
  readCursor = 0;
  const uint64_t from = readStart + readBuffer.size();
  // The bytes wanted end at readStart + bytes. With readStart 1000, 4 unread bytes and 6 wanted,
  // they end at 1006; if fileEnd is 1004, the rest can only be in writeBuffer and is written out
  // first.
  if (from + bytes - readBuffer.size() > fileEnd && !FlushWritesLocked()) return false;
  const size_t want = std::max(bytes - readBuffer.size(), kReadPiece);
  const size_t available = static_cast<size_t>(std::min<uint64_t>(want, fileEnd - from));
  if (readBuffer.size() + available < bytes) return false;
  const size_t old = readBuffer.size();
  readBuffer.resize(old + available);
  if (!ReadAll(diskFd, readBuffer.data() + old, available, from)) return false;
  return true;
}

bool MessageQueue::ReadBackLocked(MessageBatch& out) {
  if (!EnsureReadableLocked(kHeader)) return false;
  uint32_t textLength = 0;
  uint16_t addressLength = 0;
  std::memcpy(&textLength, readBuffer.data() + readCursor, 4);
  std::memcpy(&addressLength, readBuffer.data() + readCursor + 4, 2);
  const size_t size = kHeader + addressLength + textLength;
  if (!EnsureReadableLocked(size)) return false;
  const char* record = readBuffer.data() + readCursor;
  // A kind this program does not know (a damaged file kept from an earlier run) reads as syslog.
  const auto kind = static_cast<uint8_t>(record[6]);
  out.Add(std::string_view(record + kHeader + addressLength, textLength), std::string_view(record + kHeader, addressLength),
          kind <= static_cast<uint8_t>(MessageKind::Journal) ? static_cast<MessageKind>(kind) : MessageKind::Syslog);
  readCursor += size;
  counters.diskBytes -= size;
  if (--diskMessages == 0) ResetDiskLocked();
  return true;
}

void MessageQueue::ResetDiskLocked() {
  // Drained: the file gives its space back and starts again at its beginning.
  const uint64_t base = limits.durable ? kFileHeader : 0;
  writeBuffer.clear();
  fileEnd = base;
  readBuffer.clear();
  std::string().swap(readBuffer);
  readStart = base;
  readCursor = 0;
  counters.diskBytes = 0;
  if (ftruncate(diskFd, static_cast<off_t>(base)) != 0) {
    // Kept as it is; the next records overwrite it from the start.
  }
  if (limits.durable) WriteConsumedLocked();
}

bool MessageQueue::Pop(MessageBatch& out, size_t most, std::chrono::steady_clock::time_point until,
                       size_t mostBytes, std::chrono::microseconds linger) {
  out.Clear();
  std::unique_lock lock(mutex);
  ready.wait_until(lock, until, [&] { return counters.depth > 0 || closed || woken; });
  if (linger.count() > 0 && counters.depth > 0 && counters.depth < most && !closed && !woken) {
    wakeAt = most;
    ready.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + linger),
                     [&] { return counters.depth >= most || closed || woken; });
    wakeAt = 1;
  }
  woken = false;
  const auto room = [&] { return out.Size() < most && (out.Empty() || out.Bytes() < mostBytes); };
  while (room() && !memory.empty()) {
    MessageBatch& block = memory.front();
    const std::string_view text = block.Text(memoryCursor);
    const std::string_view address = block.Address(memoryCursor);
    counters.memoryBytes -= text.size() + address.size() + kOverhead;
    out.Add(text, address, block.Kind(memoryCursor));
    --counters.depth;
    if (++memoryCursor == block.Size()) {
      memory.pop_front();
      memoryCursor = 0;
    }
  }
  while (room() && diskMessages > 0) {
    if (!ReadBackLocked(out)) {
      // The disk part cannot be read back: what it holds is lost, and counted.
      counters.refused += diskMessages;
      counters.depth -= diskMessages;
      diskMessages = 0;
      ResetDiskLocked();
      break;
    }
    --counters.depth;
  }
  if (memory.empty() && counters.memoryBytes != 0) counters.memoryBytes = 0;
  // What was handed out is not handed out again after a restart.
  if (limits.durable && !out.Empty()) WriteConsumedLocked();
  return !(closed && out.Empty() && counters.depth == 0);
}

bool MessageQueue::Pop(std::vector<QueuedMessage>& out, size_t most, std::chrono::steady_clock::time_point until,
                       size_t mostBytes) {
  MessageBatch batch;
  const bool more = Pop(batch, most, until, mostBytes);
  out.clear();
  for (size_t i = 0; i < batch.Size(); ++i) {
    out.push_back({std::string(batch.Text(i)), std::string(batch.Address(i)), batch.Kind(i)});
  }
  return more;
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
