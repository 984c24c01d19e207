// The host's side of the engine: the eight exports and the ILogicProcessor
// pointer, nothing else. One Engine per process run: it starts the module,
// makes processors (syslog processors, one W3C processor per web server,
// at most `mostW3cProcessors` at once: beyond, the one used least recently is
// released, its small state to be rebuilt when its server comes back),
// gives each its alert templates and display values, hands batches over and
// collects the alert XML; its destructor ends the module.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <vector>

#include "delivery/Alert.h"
#include "logicprocessor/EventRowset.h"
#include "Templates.h"

namespace lp::host {

class Engine {
 public:
  // Starts the module (InitLogicProcessor).
  explicit Engine(AlertTemplateSet templates, size_t mostW3cProcessors = kDefaultMostW3cProcessors);
  static constexpr size_t kDefaultMostW3cProcessors = 1024;
  // Releases every processor and ends the module.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The id of syslog processor `worker` (0 for one engine thread; with
  // several, each has its own, for the computers handed to it), made on
  // first use; any thread may ask.
  int32_t SyslogProcessor(size_t worker = 0);
  // The id of the W3C processor of web server `name`, made on first use,
  // for engine thread `worker` (each server's rows go to one thread, which
  // alone uses its processor; any thread may ask). A thread beyond the most
  // processors releases the one it used least recently (never another
  // thread's, which may be in use; with none of its own, it goes beyond the
  // most by one). When the engine refuses to make it, the failure is said
  // once and the rows go to the thread's processor named after no server,
  // which archives them as the rows of an unknown computer. Raises only when
  // that one cannot be made either.
  int32_t W3cProcessor(std::u16string_view name, size_t worker = 0);

  // Hands one batch to processor `id` and returns the alert XML it queued
  // (UTF-8, possibly empty). The alerts, with what their rows tell unless
  // `rowFields` is false, are appended to `alerts` when it is given
  // (delivery/Alert.h).
  std::string Process(int32_t id, EventRowset& rowset, std::vector<delivery::Alert>* alerts = nullptr,
                      bool rowFields = true);

  // The rule state of `computer` in processor `id` (ILogicProcessor::
  // ExportRuleState), and its restoring; empty, and false, when there is no
  // such processor.
  std::u16string ExportRuleState(int32_t id, const std::u16string& computer);
  bool ImportRuleState(int32_t id, const std::u16string& computer, const std::u16string& state);

  // Releases every processor; the next use makes them again (after a
  // configuration reload, so new rules take effect).
  void ReleaseProcessors();

 private:
  int32_t Make(int32_t kind, std::u16string_view name, const AlertTemplates& templates);

  void ReleaseLeastRecentW3c(size_t worker);

  struct W3cEntry {
    int32_t id;
    uint64_t lastUse;
    size_t worker;
  };
  AlertTemplateSet templates;
  size_t mostW3cProcessors;
  std::mutex syslogIdsLock;  // guards syslogIds
  std::vector<int32_t> syslogIds;  // by worker; -1: not made
  std::mutex w3cLock;  // guards what follows
  std::vector<int32_t> w3cFallbackIds;  // by worker; -1: not made
  bool makeFailureSaid = false;
  uint64_t uses = 0;
  std::map<std::u16string, W3cEntry, std::less<>> w3cIds;
};

}  // namespace lp::host
