// The queue between the inputs and the engine: messages as they were
// received (the text, where it came from and what kind it is), in order.
//
// Conventions:
//  1. Push never waits for the consumer: a message goes to memory while the
//     memory part holds less than `memoryBytes`, else it is appended to the
//     disk part (a file), else, when the disk part holds `diskBytes`, it is
//     refused and counted. Once a message went to disk, the next ones follow
//     it there until the disk part is drained, so the order stays.
//  2. One consumer takes batches (Pop); any number of threads may Push.
//  3. The disk part is a plain file, locked while the queue uses it (a file
//     another program holds leaves this queue one named after its process
//     id). By default it lives only while the queue does: made empty when the
//     queue opens, removed when it ends, never synced. With `durable`, every
//     message goes through it (the memory part is not used), what is
//     appended is written out within kDurableFlush and synced (fdatasync)
//     right after, the file begins with the offset of the first message not
//     yet handed out, and a queue that opens it hands out first what an
//     earlier process left there (a record cut short at its end is dropped).
//     See docs/reliability.md for what each form loses to SIGKILL.
//  4. Close: no more pushes are taken; Pop hands out what is left, then
//     reports the end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lp::host {

// What a message's text is, and what its address names.
enum class MessageKind : uint8_t {
  Syslog = 0,    // a syslog message; address: the sender (empty when not known)
  W3cLine = 1,   // a line of a W3C log; address: the file
  // A W3C file begins (a new file, or one read again from its start after a
  // truncation): its fields are forgotten. The text holds the directive lines
  // that stand before where reading starts (one a line; empty from the start).
  W3cStart = 2,
  Journal = 3,   // a journal entry (inputs/JournalEntry.h); address: empty
};

struct QueuedMessage {
  std::string text;
  std::string address;
  MessageKind kind = MessageKind::Syslog;
};

// Messages kept in one buffer, in order: no allocation of their own, so
// that the thread that frees them takes no other thread's allocator lock
// for each message.
class MessageBatch {
 public:
  size_t Size() const { return entries.size(); }
  bool Empty() const { return entries.empty(); }
  std::string_view Text(size_t i) const { return {bytes.data() + entries[i].text, entries[i].textSize}; }
  std::string_view Address(size_t i) const {
    return {bytes.data() + entries[i].text + entries[i].textSize, entries[i].addressSize};
  }
  MessageKind Kind(size_t i) const { return entries[i].kind; }
  // Bytes of the texts and addresses held.
  size_t Bytes() const { return bytes.size(); }

  void Add(std::string_view text, std::string_view address, MessageKind kind) {
    entries.push_back({bytes.size(), text.size(), static_cast<uint16_t>(address.size()), kind});
    bytes.append(text);
    bytes.append(address);
  }
  void Clear() {
    bytes.clear();
    entries.clear();
  }
  // Keeps the messages `keep(i)` holds for, in order (their bytes stay).
  template <typename Keep>
  void Filter(Keep keep) {
    size_t kept = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (keep(i)) entries[kept++] = entries[i];
    }
    entries.resize(kept);
  }

 private:
  struct Entry {
    size_t text;  // the address follows the text
    size_t textSize;
    uint16_t addressSize;
    MessageKind kind;
  };
  std::string bytes;
  std::vector<Entry> entries;
};

struct QueueLimits {
  size_t memoryBytes = 64u << 20;
  uint64_t diskBytes = 2ull << 30;
  std::string diskPath;  // empty: no disk part, a full memory part refuses
  bool durable = false;  // see conventions 3
};

struct QueueCounters {
  uint64_t pushed = 0;
  uint64_t spilled = 0;  // went through the disk part
  uint64_t refused = 0;  // both parts full: lost, counted
  size_t memoryBytes = 0;  // held now
  uint64_t diskBytes = 0;  // held now (written and not yet read back)
  size_t peakMemoryBytes = 0;
  uint64_t peakDiskBytes = 0;
  size_t depth = 0;  // messages held now
  uint64_t restored = 0;  // durable: messages an earlier process left in the disk part
  uint64_t syncs = 0;     // durable: fdatasync calls
};

class MessageQueue {
 public:
  // Raises std::runtime_error when the disk part cannot be made.
  explicit MessageQueue(QueueLimits limits);
  ~MessageQueue();
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // False when refused (both parts full, a failed disk write, or closed).
  bool Push(std::string_view text, std::string_view address, MessageKind kind = MessageKind::Syslog);
  // As Push, for an input that can read the message again later (the
  // journal): false, and nothing counted, when it is not taken.
  bool TryPush(std::string_view text, std::string_view address, MessageKind kind);

  // Moves up to `most` messages into `out` (cleared first), waiting until
  // there is one, `until` passes, Wake is called or the queue is closed and
  // empty; stops early once their texts and addresses reach `mostBytes`
  // (one message is always taken). With `linger`, once there is one it waits
  // that much longer (or until `until`) for `most` to come, so that a slow
  // stream is taken in fewer, larger pieces. False only at the end: closed
  // and nothing left.
  bool Pop(MessageBatch& out, size_t most, std::chrono::steady_clock::time_point until,
           size_t mostBytes = SIZE_MAX, std::chrono::microseconds linger = {});
  // As above, each message a string of its own.
  bool Pop(std::vector<QueuedMessage>& out, size_t most, std::chrono::steady_clock::time_point until,
           size_t mostBytes = SIZE_MAX);

  // Makes a waiting Pop return (something else needs the consumer).
  void Wake();
  void Close();

  QueueCounters Counters() const;

 private:
  bool Offer(std::string_view text, std::string_view address, MessageKind kind, bool countRefusal);
  void RestoreLocked();
  void WriteConsumedLocked();
  void FlushLoop();
  bool SpillLocked(std::string_view text, std::string_view address, MessageKind kind);
  bool FlushWritesLocked();
  // Makes `bytes` bytes from the read cursor available in readBuffer.
  bool EnsureReadableLocked(size_t bytes);
  bool ReadBackLocked(MessageBatch& out);
  void ResetDiskLocked();

  QueueLimits limits;  // diskPath: the file in use
  mutable std::mutex mutex;  // guards everything below
  std::condition_variable ready;
  // The memory part: blocks of messages, the first read from memoryCursor on.
  std::deque<MessageBatch> memory;
  size_t memoryCursor = 0;
  // The disk part is written and read in large pieces, so that a message
  // costs no system call of its own: records wait in writeBuffer until it
  // is full (or the reader needs them), and are read back a piece at a time.
  int diskFd = -1;
  std::string writeBuffer;  // records after fileEnd, not yet written
  uint64_t fileEnd = 0;     // bytes written to the file
  std::string readBuffer;   // bytes of the file from readStart
  uint64_t readStart = 0;   // file offset of readBuffer[0]
  size_t readCursor = 0;    // next record in readBuffer
  uint64_t diskMessages = 0;
  bool closed = false;
  bool woken = false;
  size_t wakeAt = 1;  // the depth at which a push wakes the waiting Pop
  QueueCounters counters;
  // durable: appended records are written out (and synced) within kDurableFlush by this thread.
  std::condition_variable flushWake;
  bool stopFlusher = false;
  bool unsynced = false;  // written since the last fdatasync
  std::thread flusher;
};

}  // namespace lp::host
