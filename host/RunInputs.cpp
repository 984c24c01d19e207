#include "RunInputs.h"

#include "Commands.h"

namespace lp::host {
namespace {

std::string InLogDirectory(const std::string& name) {
  const std::string logs = LogDirectory();
  return (logs.empty() ? std::string(".") : logs) + "/" + name;
}

}  // namespace

ServiceInputs::ServiceInputs(const lp::settings::ServiceSettings& service) {
  if (!service.files.empty()) {
    FileFollowerOptions options;
    for (const auto& file : service.files) options.patterns.push_back({file.path, file.fromEnd, file.w3c});
    options.stateFile =
        !service.positionsFile.empty() ? service.positionsFile : InLogDirectory("LogicProcessor-positions.txt");
    follower = std::make_unique<FileFollower>(std::move(options));
  }
  if (service.journal.enabled) {
    JournalOptions options;
    options.directory = service.journal.directory;
    options.files = service.journal.files;
    options.fromEnd = service.journal.fromEnd;
    options.matches = service.journal.matches;
    options.cursorFile = !service.journal.cursorFile.empty() ? service.journal.cursorFile
                                                              : InLogDirectory("LogicProcessor-journal-cursor.txt");
    journal = std::make_unique<JournalReader>(std::move(options));
  }
}

std::vector<Input*> ServiceInputs::All() {
  std::vector<Input*> inputs;
  if (follower) inputs.push_back(follower.get());
  if (journal) inputs.push_back(journal.get());
  return inputs;
}

void ServiceInputs::Tick(MessageQueue& queue, bool allStored, Metrics& metrics) {
  if (follower) metrics.PublishFiles(follower->Lag());
  // Taken before the queue is looked at: when the queue is empty then and
  // no row waits, every message of the snapshots was handed to the archive
  // (stored, spooled, or refused and counted as such).
  std::vector<FilePosition> positions;
  if (follower) positions = follower->Snapshot();
  const std::string cursor = journal ? journal->Snapshot() : std::string();
  if (!allStored || queue.Counters().depth != 0) return;
  if (follower) follower->Save(positions);
  if (journal) journal->Save(cursor);
}

}  // namespace lp::host
