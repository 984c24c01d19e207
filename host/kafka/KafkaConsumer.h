// One member of a Kafka consumer group, on the thread that owns it: every
// call, the rebalance callbacks included, runs on that thread.
//
// Conventions:
//  1. Offsets are never committed by the client on its own: the owner
//     commits, through Commit, the offsets whose rows the archive holds.
//  2. On a rebalance the owner is told first (Revoking, then Assigned),
//     inside Poll; Revoking returns only once the owner has stored and
//     committed what it read of those partitions, so the next owner goes on
//     from there.
//  3. Raises std::runtime_error when the client cannot be made (a setting
//     the library refuses), naming the setting; passwords are never quoted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "logicprocessor/settings/Service.h"

struct rd_kafka_s;

namespace lp::host {

struct TopicPartition {
  std::string topic;
  int32_t partition = 0;
  bool operator<(const TopicPartition& o) const {
    return topic != o.topic ? topic < o.topic : partition < o.partition;
  }
  bool operator==(const TopicPartition& o) const { return topic == o.topic && partition == o.partition; }
};

struct KafkaMessage {
  const TopicPartition* where;  // valid during the call
  int64_t offset = 0;
  std::string_view key;
  std::string_view value;
};

class KafkaConsumer {
 public:
  class Owner {
   public:
    virtual ~Owner() = default;
    virtual void Assigned(const std::vector<TopicPartition>& partitions) = 0;
    virtual void Revoking(const std::vector<TopicPartition>& partitions) = 0;
    virtual void Message(const KafkaMessage& message) = 0;
    // The partition has no message after `offset` for now.
    virtual void AtEnd(const TopicPartition& partition, int64_t offset) = 0;
  };

  // Joins `settings.group` and subscribes to its topics.
  KafkaConsumer(const lp::settings::KafkaInputSettings& settings, Owner& owner);
  ~KafkaConsumer();
  KafkaConsumer(const KafkaConsumer&) = delete;
  KafkaConsumer& operator=(const KafkaConsumer&) = delete;

  // Hands the owner at most `most` messages, waiting up to `wait` for the first.
  void Poll(std::chrono::milliseconds wait, size_t most);

  // Commits, synchronously, `next` (the offset of the next message to read)
  // of each partition. False, with `error` set, when the group did not take
  // them (the partitions were given to another member meanwhile).
  bool Commit(const std::vector<std::pair<TopicPartition, int64_t>>& next, std::string& error);

  // Leaves the group (the owner is told of the revocation first).
  void Close();

  // Errors the client reported (brokers away, and so on), counted.
  uint64_t Errors() const { return errors; }

 private:
  friend struct KafkaCallbacks;  // the client library's callbacks (KafkaConsumer.cpp)

  Owner& owner;
  rd_kafka_s* handle = nullptr;
  bool closed = false;
  uint64_t errors = 0;
  std::string lastError;
};

}  // namespace lp::host
