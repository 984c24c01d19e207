#include "kafka/KafkaReader.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>

#include "logicprocessor/common/Utf.h"

namespace lp::host {

using Clock = std::chrono::steady_clock;

struct KafkaReader::Partition {
  Partition(Engine& engine, AlertSink& sink, Stats& stats, LocalClock& clock, const PipelineOptions& options,
            const TopicPartition& where)
      : where(where), pipeline(engine, sink, stats, clock, options), w3c(clock) {
    mark.input = "kafka:" + where.topic + "/" + std::to_string(where.partition);
  }
  const TopicPartition where;
  Pipeline pipeline;
  W3cParser w3c;
  W3cRecord w3cRecord;
  lp::archive::InputPosition mark;  // offset: the last message handed to the pipeline
  bool positionKnown = false;       // the stored position was read
  int64_t stored = -1;              // the archive holds every message up to this offset
  int64_t next = -1;                // the offset after the last message handed over
  int64_t committed = -1;           // the offset last committed
  bool readSinceEnd = true;         // messages came since the end was last said
};

KafkaReader::KafkaReader(const lp::settings::KafkaInputSettings& settings_, std::string archiveUrl_,
                         Engine& engine_, AlertSink& sink_, Stats& stats_, LocalClock& clock_,
                         PipelineOptions options_, std::chrono::milliseconds batchWait_)
    : settings(settings_), archiveUrl(std::move(archiveUrl_)), engine(engine_), sink(sink_), stats(stats_),
      clock(clock_), options(std::move(options_)), batchWait(batchWait_), syslogParser(clock_) {}

KafkaReader::~KafkaReader() { lp::archive::SetInputMark(nullptr); }

void KafkaReader::Start() {
  if (settings.format != lp::settings::KafkaInputSettings::Format::W3c) {
    checkpoint = std::make_unique<RuleCheckpoint>(archiveUrl, engine);
  }
  consumer = std::make_unique<KafkaConsumer>(settings, *this);
  lastCommit = Clock::now();
}

bool KafkaReader::Step() {
  consumer->Poll(std::chrono::milliseconds(100), 1000);
  const auto now = Clock::now();
  for (auto& [where, p] : partitions) {
    if (p->pipeline.HasPending() && now - p->pipeline.OldestPending() >= batchWait) Store(*p);
  }
  if (failure.empty() && now - lastCommit >= std::chrono::milliseconds(settings.commitIntervalMilliseconds)) {
    StoreAndCommitAll();
  }
  return failure.empty();
}

void KafkaReader::StoreAndCommitAll() {
  std::vector<TopicPartition> all;
  for (auto& [where, p] : partitions) {
    if (Store(*p)) all.push_back(where);
  }
  Commit(all);
  lastCommit = Clock::now();
}

void KafkaReader::Finish() {
  if (!consumer) return;
  StoreAndCommitAll();
  consumer->Close();  // Revoking stores and commits what came since
  consumer.reset();
}

void KafkaReader::ConfigurationChanged() {
  for (auto& [where, p] : partitions) {
    Store(*p);
    p->pipeline.ConfigurationChanged();
  }
}

void KafkaReader::ProcessorsChanged() {
  if (checkpoint) checkpoint->ProcessorsChanged();
}

void KafkaReader::Reading(Partition& p) {
  // Read when the batch is stored: what the batch reaches, and whose state goes with it.
  lp::archive::SetInputMark(&p.mark);
  if (checkpoint) checkpoint->ReadingFrom(&p.mark.input);
}

bool KafkaReader::Store(Partition& p) {
  const uint64_t refusedBefore = stats.rowsRefused;
  const uint64_t batchesBefore = stats.batches;
  Reading(p);
  p.pipeline.Flush();
  if (stats.rowsRefused == refusedBefore) {
    if (stats.batches != batchesBefore) p.mark.expected = p.mark.offset;
    // Every message handed over is stored now (blank ones and W3C
    // directives make no row).
    p.stored = std::max(p.stored, p.next - 1);
    return true;
  }
  if (failure.empty()) {
    failure = "the archive refused a batch of kafka " + p.mark.input.substr(6) +
              "; its offset is not committed past the last batch stored, so those rows are read again";
  }
  return false;
}

void KafkaReader::Commit(const std::vector<TopicPartition>& which) {
  std::vector<std::pair<TopicPartition, int64_t>> next;
  for (const TopicPartition& where : which) {
    auto it = partitions.find(where);
    if (it == partitions.end()) continue;
    Partition& p = *it->second;
    // Only what the archive holds: a partition stopped by a refused batch
    // keeps the offset of its last stored batch.
    const int64_t upTo = std::min(p.next, p.stored + 1);
    if (upTo > p.committed) next.emplace_back(where, upTo);
  }
  if (next.empty()) return;
  std::string error;
  if (consumer->Commit(next, error)) {
    ++counters.commits;
    for (const auto& [where, offset] : next) partitions.at(where)->committed = offset;
  } else {
    // The rows are stored; the next owner skips them by the stored positions.
    ++counters.commitFailures;
    std::cerr << "logicprocessor: kafka: committing the offsets failed (" << error
              << "); the rows are stored and a later reader skips them" << std::endl;
  }
}

void KafkaReader::Assigned(const std::vector<TopicPartition>& assigned) {
  ++counters.rebalances;
  for (const TopicPartition& where : assigned) {
    auto p = std::make_unique<Partition>(engine, sink, stats, clock, options, where);
    try {
      lp::archive::InputPosition found;
      if (lp::archive::ReadStoredPosition(archiveUrl, p->mark.input, found)) p->stored = found.offset;
      // Each batch checks that the archive still holds what this member stored
      // last: once the group gave the partition to another, nothing more is stored.
      p->mark.expected = p->stored;
      if (checkpoint) counters.statesRestored += checkpoint->Restore(p->mark.input);
      p->positionKnown = true;
    } catch (const std::exception& error) {
      // Without it, rows already stored would be stored again: the
      // partition is not read, and the reader stops.
      if (failure.empty()) failure = std::string("kafka: ") + error.what();
    }
    p->mark.offset = p->stored;
    p->committed = -1;
    partitions[where] = std::move(p);
  }
}

void KafkaReader::Revoking(const std::vector<TopicPartition>& revoked) {
  ++counters.rebalances;
  for (const TopicPartition& where : revoked) {
    auto it = partitions.find(where);
    if (it != partitions.end()) Store(*it->second);
  }
  Commit(revoked);
  for (const TopicPartition& where : revoked) {
    auto it = partitions.find(where);
    if (it == partitions.end()) continue;
    partitions.erase(it);
  }
  lp::archive::SetInputMark(nullptr);
  if (checkpoint) checkpoint->ReadingFrom(nullptr);
}

KafkaCounters KafkaReader::Counters() const {
  KafkaCounters out = counters;
  if (checkpoint) out.stateRowsSaved = checkpoint->Saved();
  return out;
}

void KafkaReader::AtEnd(const TopicPartition& where, int64_t offset) {
  auto it = partitions.find(where);
  if (it == partitions.end() || !it->second->readSinceEnd) return;
  it->second->readSinceEnd = false;
  std::cerr << "logicprocessor: kafka: " << it->second->mark.input.substr(6) << " read to its end (offset " << offset
            << ")" << std::endl;
}

void KafkaReader::Message(const KafkaMessage& m) {
  auto it = partitions.find(*m.where);
  if (it == partitions.end() || !it->second->positionKnown || !failure.empty()) return;
  Partition& p = *it->second;
  p.readSinceEnd = true;
  ++counters.messages;
  p.next = m.offset + 1;
  if (m.offset <= p.stored) {
    ++counters.replayed;  // stored before the last commit
    return;
  }
  p.mark.offset = m.offset;
  ++stats.linesRead;
  stats.bytesRead += m.value.size();
  std::string_view value = m.value;
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
  if (value.find_first_not_of(" \t\r") == std::string_view::npos) {
    ++stats.blankLines;
    return;
  }
  const uint64_t refusedBefore = stats.rowsRefused;
  const uint64_t batchesBefore = stats.batches;
  Reading(p);
  Add(p, m.key, value);
  if (stats.rowsRefused != refusedBefore) {
    Store(p);  // says why, and stops the reader
  } else if (stats.batches != batchesBefore) {
    p.mark.expected = p.mark.offset;  // the batch Add handed over reached this far
  }
}

void KafkaReader::Add(Partition& p, std::string_view key, std::string_view value) {
  using Format = lp::settings::KafkaInputSettings::Format;
  if (settings.format == Format::Json) {
    AddJson(p, key, value);
  } else if (settings.format == Format::W3c) {
    if (p.w3c.Parse(value, p.w3cRecord) != W3cParser::LineKind::Entry) return;
    p.pipeline.AddW3c(p.w3cRecord, p.pipeline.W3cServerName(p.w3cRecord, lp::text::ToUtf16(key)));
  } else {
    syslogParser.Parse(value, syslogRecord);
    // The key names the computer when the line does not.
    if (syslogRecord.hostname.empty()) syslogRecord.hostname = key;
    p.pipeline.AddSyslog(syslogRecord, {});
  }
}

// A JSON object as shippers write it: "message" (or "msg"), and when given
// "host" (or "hostname"), "program" (or "appname"), "severity", "facility"
// and "timestamp" (RFC 3339). The row is a syslog row.
void KafkaReader::AddJson(Partition& p, std::string_view key, std::string_view value) {
  const nlohmann::json object = nlohmann::json::parse(value, nullptr, false);
  SyslogRecord& r = syslogRecord;
  r = SyslogRecord{};
  r.hostname = key;
  r.message = value;
  if (!object.is_object()) {
    ++counters.notJson;
    p.pipeline.AddSyslog(r, {});
    return;
  }
  // Views into these texts, which live until the row is filled.
  std::string texts[3];
  auto text = [&](std::initializer_list<const char*> names, std::string& into, std::string_view& view) {
    for (const char* name : names) {
      auto it = object.find(name);
      if (it != object.end() && it->is_string()) {
        into = it->get<std::string>();
        view = into;
        return;
      }
    }
  };
  text({"message", "msg"}, texts[0], r.message);
  text({"host", "hostname"}, texts[1], r.hostname);
  text({"program", "appname"}, texts[2], r.program);
  auto number = [&](const char* name, int32_t low, int32_t high) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_number_integer()) return -1;
    const int64_t n = it->get<int64_t>();
    return n >= low && n <= high ? static_cast<int32_t>(n) : -1;
  };
  r.severity = number("severity", 0, 7);
  r.facility = number("facility", 0, 23);
  if (auto it = object.find("timestamp"); it != object.end() && it->is_string()) {
    const std::string stamp = it->get<std::string>();
    size_t consumed = 0;
    r.hasTimestamp = ParseRfc3339(stamp, clock, true, r.timestamp, consumed);
  }
  r.format = SyslogFormat::Rfc5424;
  p.pipeline.AddSyslog(r, {});
}

}  // namespace lp::host
