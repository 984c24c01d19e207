// The figures `logicprocessor run` serves at /metrics, in the Prometheus text
// format: the engine's thread publishes them after each batch, the HTTP
// server's threads render them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Summary.h"
#include "inputs/FileFollower.h"
#include "pipeline/MessageQueue.h"

namespace lp::host {

class Metrics {
 public:
  // Engine thread: the run's figures so far, and the rows each rule marked.
  void Publish(const Stats& stats, const QueueCounters& queue, const std::map<std::string, uint64_t>& ruleHits);
  // Engine thread: how far behind each followed file is.
  void PublishFiles(std::vector<FileLag> files);
  // Any thread: the text of /metrics.
  std::string Render() const;
  // Whether the engine published within `limit` (it does at least every second).
  bool Healthy(std::chrono::seconds limit) const;

 private:
  mutable std::mutex mutex;  // guards what follows
  Stats stats;
  QueueCounters queue;
  std::map<std::string, uint64_t> ruleHits;
  std::vector<FileLag> files;
  std::chrono::steady_clock::time_point published{};
};

}  // namespace lp::host
