// From the partitions of a consumer group to the engine and the archive,
// exactly once.
//
//  1. Each assigned partition has a pipeline of its own, so each batch holds
//     the rows of one partition, and the batch's transaction stores how far
//     into the partition it reaches (the input "kafka:TOPIC/PARTITION" of
//     the archive's input positions; lp::archive::SetInputMark).
//  2. On assignment, that stored position is read back: a message at or
//     before it is already in the archive (stored by whichever instance
//     owned the partition before) and is skipped and counted, neither judged
//     nor stored again.
//  3. Offsets are committed to the group only after every row before them
//     is stored: every commit interval, on each revocation (before the
//     partition goes to another member) and at the end.
//  4. The rule state of the computers of each batch is stored in the
//     batch's transaction and restored on assignment (kafka/RuleCheckpoint.h;
//     syslog and json formats).
//  5. A batch the archive refuses stops the reader: the partition's offset
//     stays before it, so the rows are read again, by this instance
//     restarted or by the next owner.
// Every call runs on the owner's thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "Engine.h"
#include "Pipeline.h"
#include "Summary.h"
#include "kafka/KafkaConsumer.h"
#include "kafka/RuleCheckpoint.h"
#include "logicprocessor/archive/Archive.h"
#include "logicprocessor/settings/Service.h"
#include "parse/SyslogParser.h"
#include "parse/W3cParser.h"

namespace lp::host {

struct KafkaCounters {
  uint64_t messages = 0;  // read from the partitions
  uint64_t replayed = 0;  // already in the archive: skipped
  uint64_t commits = 0;
  uint64_t commitFailures = 0;
  uint64_t rebalances = 0;
  uint64_t notJson = 0;  // format json: a message that is no JSON object, stored as its text
  uint64_t statesRestored = 0;  // computers whose rule state came from a checkpoint
  uint64_t stateRowsSaved = 0;
};

class KafkaReader final : public KafkaConsumer::Owner {
 public:
  KafkaReader(const lp::settings::KafkaInputSettings& settings, std::string archiveUrl, Engine& engine,
              AlertSink& sink, Stats& stats, LocalClock& clock, PipelineOptions options,
              std::chrono::milliseconds batchWait);
  ~KafkaReader() override;

  // Joins the group (raises std::runtime_error as KafkaConsumer does).
  void Start();
  // One round: polls, hands batches that waited long enough to the engine,
  // and commits when the interval has passed. False once the reader must
  // stop (a refused batch, stored positions that cannot be read).
  bool Step();
  // Every row read is handed to the engine and the offsets committed.
  void StoreAndCommitAll();
  // Stores, commits and leaves the group.
  void Finish();
  // The configuration changed: the batches go first, by the rules they came under.
  void ConfigurationChanged();
  // The engine's processors were released and made again.
  void ProcessorsChanged();

  KafkaCounters Counters() const;
  // Why Step returned false; empty while it runs.
  const std::string& Failure() const { return failure; }

  void Assigned(const std::vector<TopicPartition>& partitions) override;
  void Revoking(const std::vector<TopicPartition>& partitions) override;
  void Message(const KafkaMessage& message) override;
  void AtEnd(const TopicPartition& partition, int64_t offset) override;

 private:
  struct Partition;
  void Add(Partition& p, std::string_view key, std::string_view value);
  void AddJson(Partition& p, std::string_view key, std::string_view value);
  // Hands the partition's rows to the engine; false when the archive refused some.
  bool Store(Partition& p);
  // The batches stored from now on are of `p`.
  void Reading(Partition& p);
  void Commit(const std::vector<TopicPartition>& which);

  const lp::settings::KafkaInputSettings settings;
  const std::string archiveUrl;
  Engine& engine;
  AlertSink& sink;
  Stats& stats;
  LocalClock& clock;
  const PipelineOptions options;
  const std::chrono::milliseconds batchWait;
  SyslogParser syslogParser;
  SyslogRecord syslogRecord;
  std::map<TopicPartition, std::unique_ptr<Partition>> partitions;
  std::unique_ptr<RuleCheckpoint> checkpoint;  // null for W3C rows
  std::unique_ptr<KafkaConsumer> consumer;
  std::chrono::steady_clock::time_point lastCommit;
  KafkaCounters counters;
  std::string failure;
};

}  // namespace lp::host
