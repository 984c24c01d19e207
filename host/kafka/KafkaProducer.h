// Publishes received lines to a Kafka topic, each keyed by its computer, so
// that every line of one computer lands in one partition, in order (the
// edge of a deployment that judges in a consumer group: docs/scale-out.md).
//
// Conventions:
//  1. Publish may be called from one thread; it waits while the client's
//     queue is full (the service's own queue holds what arrives meanwhile).
//  2. A line is delivered once the brokers acknowledged it (acks=all,
//     idempotent: neither lost nor doubled by the client's retries); one
//     the client gave up on is counted as failed, never silently lost.
//  3. Raises std::runtime_error when the client cannot be made.
#pragma once

#include <atomic>
#include <ostream>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "logicprocessor/settings/Service.h"

struct rd_kafka_s;
struct rd_kafka_topic_s;

namespace lp::host {

class KafkaProducer {
 public:
  explicit KafkaProducer(const lp::settings::KafkaOutputSettings& settings);
  ~KafkaProducer();
  KafkaProducer(const KafkaProducer&) = delete;
  KafkaProducer& operator=(const KafkaProducer&) = delete;

  void Publish(std::string_view key, std::string_view line);
  // Whether every line published so far is acknowledged (or failed, and counted).
  bool AllSettled();
  // Waits up to `limit` for the lines in flight; false when some still are.
  bool Flush(std::chrono::milliseconds limit);

  uint64_t Published() const { return published; }
  uint64_t Delivered() const { return delivered.load(); }
  uint64_t Failed() const { return failed.load(); }
  const std::string& Topic() const { return topic; }

 private:
  friend struct KafkaProducerCallbacks;
  const std::string topic;
  rd_kafka_s* handle = nullptr;
  uint64_t published = 0;
  std::atomic<uint64_t> delivered{0};
  std::atomic<uint64_t> failed{0};
  std::string lastError;  // said once per reason, on the polling thread
};

// The producer of `outputs: kafka` into `out`, when `settings` name brokers
// (said on `log`); false, said there, when it cannot be made.
bool OpenForwarding(const lp::settings::KafkaOutputSettings& settings, std::unique_ptr<KafkaProducer>& out,
                    std::ostream& log);

// The summary's line: published, acknowledged, and what was lost or left
// unacknowledged (`settled`: Flush answered true).
void PrintForwardSummary(KafkaProducer& producer, bool settled, std::ostream& out);

}  // namespace lp::host
