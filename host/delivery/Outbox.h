// The durable outbox: every message an alert makes waits here, in an SQLite
// file, from the moment the host collects the alert until the server of its
// channel accepted it. A message the server refused for good moves to the
// dead-letter table with the server's answer.
//
// Conventions:
//  1. One Outbox is one connection: use it from one thread. Several
//     connections (the collector and one per channel's sender) share the file;
//     WAL lets them read beside the writer, and writers wait for each other
//     up to the busy timeout.
//  2. Writes are durable when they return: a SIGKILL or a power loss after
//     Add keeps the messages (synchronous=FULL). A sender's connection (made
//     with `forSender`) is durable against a crash of the program and needs
//     no flush per message: a removal that a power loss takes back only sends
//     that message once more, never loses one.
//  3. Every operation raises lp::store::sqlite::Error (a std::runtime_error)
//     when SQLite fails.
//  4. Times are seconds since the epoch (system clock), as doubles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/Sqlite.h"

namespace lp::host::delivery {

// One message: an alert for one recipient of one channel.
struct Message {
  std::string channel;
  std::string recipient;  // an address, a phone number, or empty (the channel itself)
  std::string alert;      // the alert as JSON text
};

// What the outbox keeps of every message, waiting or dead.
struct StoredMessage {
  int64_t id = 0;
  Message message;
  int attempts = 0;
  double created = 0;
};

struct WaitingMessage : StoredMessage {
  double due = 0;
  std::string lastError;
};

struct DeadMessage : StoredMessage {
  double failed = 0;
  std::string answer;  // the server's refusal
};

class Outbox {
 public:
  // Opens the outbox at `path`, made when missing.
  explicit Outbox(const std::string& path, bool forSender = false);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Adds `messages`, due now, in one transaction.
  void Add(const std::vector<Message>& messages, double now);

  // Messages of `channel` due at `now` and not held, oldest first.
  std::vector<WaitingMessage> Due(const std::string& channel, double now, int limit);
  // When the next message of `channel` that is not held is due (none: nullopt).
  std::optional<double> NextDue(const std::string& channel);

  // Flood control: held messages wait for their recipient's digest.
  void Hold(const std::vector<int64_t>& ids);
  // What a digest of the held messages of `recipient` needs: their ids, how
  // many of each rule and computer (in the order they came) and the first
  // `listed` of them. Read without loading every message.
  struct HeldSummary {
    std::vector<int64_t> ids;
    struct Group {
      std::string rule, computer;
      int64_t count = 0;
    };
    std::vector<Group> groups;
    std::vector<WaitingMessage> first;
    int attempts = 0;  // the most any of them had
  };
  HeldSummary Held(const std::string& channel, const std::string& recipient, int listed);
  // Recipients of `channel` that have held messages.
  std::vector<std::string> HeldRecipients(const std::string& channel);
  // Makes every held message an ordinary waiting one (at start: the flood
  // windows of a former run are gone).
  void ReleaseHeld();

  // The server accepted these messages.
  void Remove(const std::vector<int64_t>& ids);
  // A temporary failure: tried again at `due`.
  void Postpone(const std::vector<int64_t>& ids, double due, const std::string& error);
  // A permanent refusal: into the dead-letter table.
  void Bury(const std::vector<int64_t>& ids, const std::string& answer, double now);

  // What `logicprocessor outbox` shows and does.
  std::vector<WaitingMessage> Waiting();
  std::vector<DeadMessage> Dead();
  int64_t WaitingCount();
  // The channels that messages wait for, with how many each.
  std::vector<std::pair<std::string, int64_t>> WaitingByChannel();
  int64_t WaitingCount(const std::string& channel);
  // Messages of `channel` held, or due by `time`: those a sender may still send by then.
  int64_t DueBy(const std::string& channel, double time);
  int64_t DeadCount();
  // Dead letters back into the outbox and every waiting message due now;
  // returns how many dead letters went back.
  int64_t Retry(double now);
  // Removes the dead letters (and, with `waiting`, the waiting messages too);
  // returns how many were removed.
  int64_t Purge(bool waiting);

 private:
  std::vector<WaitingMessage> Select(const char* sql, const std::string& channel,
                                     const std::string* recipient, double now, int limit);

  lp::store::sqlite::Connection db;
};

}  // namespace lp::host::delivery
