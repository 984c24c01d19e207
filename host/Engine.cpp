/*
 * Makes processors on demand, keeps their ids and turns each batch into alert text and alert
 * records. A caller asks for the id of a syslog or W3C processor, then passes it to Process with
 * the rows. One mutex guards the syslog ids, another the W3C map, fallbacks and use counter;
 * Process takes neither. ReleaseProcessors makes ids handed out earlier stale, so no batch may be
 * running then and callers must ask again afterwards.
 */
#include "Engine.h"

#include <iostream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "logicprocessor/LogicProcessor.h"
#include "logicprocessor/common/Utf.h"

namespace lp::host {

// A limit of 0 is raised to 1.
Engine::Engine(AlertTemplateSet templates_, size_t mostW3cProcessors_)
    : templates(std::move(templates_)), mostW3cProcessors(mostW3cProcessors_ == 0 ? 1 : mostW3cProcessors_) {
  InitLogicProcessor();
}

Engine::~Engine() {
  // The processors must go while the module is still running.
  ReleaseProcessors();
  ShutDownLogicProcessor();
}

int32_t Engine::Make(int32_t kind, std::u16string_view name, const AlertTemplates& t) {
  // A string_view need not end in a zero, which the engine's C string parameter needs, hence the
  // copy.
  std::u16string ownName(name);
  int32_t id = -1;
  if (CreateLogicProcessor(kind, &id, ownName.c_str()) != 0) {
    throw std::runtime_error("the engine refused to make a processor for " + lp::text::ToUtf8(name));
  }
  // Each body starts with the event mark, so each alert finds its row again.
  const std::u16string email = delivery::MarkTemplate(t.emailMessage);
  const std::u16string sms = delivery::MarkTemplate(t.smsMessage);
  const std::u16string network = delivery::MarkTemplate(t.networkMessage);
  FeedAlertsTemplates(id, t.sendHtmlEmail, t.emailSubject.c_str(), email.c_str(), sms.c_str(), network.c_str());
  if (kind == kProcessorKindSyslog) {
    if (ILogicProcessor* processor = GetLogicProcessor(id)) {
      for (const DisplayValue& v : templates.syslogDisplayValues) {
        processor->SetDisplayValue(v.field.c_str(), v.value, v.text.c_str());
      }
    }
  }
  return id;
}

std::u16string Engine::ExportRuleState(int32_t id, const std::u16string& computer) {
  ILogicProcessor* processor = GetLogicProcessor(id);
  return processor != nullptr ? std::u16string(processor->ExportRuleState(computer.c_str())) : std::u16string();
}

bool Engine::ImportRuleState(int32_t id, const std::u16string& computer, const std::u16string& state) {
  ILogicProcessor* processor = GetLogicProcessor(id);
  return processor != nullptr && processor->ImportRuleState(computer.c_str(), state.c_str());
}

int32_t Engine::SyslogProcessor(size_t worker) {
  std::lock_guard lock(syslogIdsLock);
  // New slots are filled with -1: asking first for worker 2 makes three slots but one processor,
  // "syslog-2". If Make raises, the slot stays -1 and the next call tries again.
  if (worker >= syslogIds.size()) syslogIds.resize(worker + 1, -1);
  int32_t& id = syslogIds[worker];
  if (id < 0) {
    id = Make(kProcessorKindSyslog, worker == 0 ? std::u16string(u"syslog") : u"syslog-" + lp::text::ToUtf16(std::to_string(worker)),
              templates.syslog);
  }
  return id;
}

int32_t Engine::W3cProcessor(std::u16string_view name, size_t worker) {
  std::lock_guard lock(w3cLock);
  auto it = w3cIds.find(name);
  if (it != w3cIds.end()) {
    it->second.lastUse = ++uses;
    return it->second.id;
  }
  if (w3cIds.size() >= mostW3cProcessors) ReleaseLeastRecentW3c(worker);
  try {
    const int32_t id = Make(kProcessorKindW3c, name, templates.w3c);
    w3cIds.emplace(std::u16string(name), W3cEntry{id, ++uses, worker});
    return id;
  } catch (const std::runtime_error& error) {
    if (!makeFailureSaid) {
      std::cerr << "logicprocessor: " << error.what()
                << "; its rows (and those of any other server it cannot make) are archived unevaluated\n";
      makeFailureSaid = true;
    }
  }
  // Fallbacks sit outside the map, so they neither count toward the limit nor get picked for
  // release. The refused name is not stored, so its next request tries to make it again.
  if (worker >= w3cFallbackIds.size()) w3cFallbackIds.resize(worker + 1, -1);
  int32_t& fallback = w3cFallbackIds[worker];
  if (fallback < 0) fallback = Make(kProcessorKindW3c, u"", templates.w3c);
  return fallback;
}

// Compares only this worker's entries: with last uses 5 and 3, the one at 3 is released. The scan
// covers the whole map, but runs only when a new name meets a full one.
void Engine::ReleaseLeastRecentW3c(size_t worker) {
  auto oldest = w3cIds.end();
  for (auto it = w3cIds.begin(); it != w3cIds.end(); ++it) {
    if (it->second.worker == worker && (oldest == w3cIds.end() || it->second.lastUse < oldest->second.lastUse)) {
      oldest = it;
    }
  }
  if (oldest == w3cIds.end()) return;
  ReleaseLogicProcessor(oldest->second.id);
  w3cIds.erase(oldest);
}

std::string Engine::Process(int32_t id, EventRowset& rowset, std::vector<delivery::Alert>* alerts, bool rowFields) {
  ProcessEvents(id, &rowset);
  std::string xml = lp::text::ToUtf8(GetAlerterString(id));
  if (xml.empty()) return xml;
  try {
    // Parsed even when `alerts` is null, because the returned text is rewritten from the parsed
    // alerts.
    std::vector<delivery::Alert> collected =
        delivery::ReadAlerts(xml, alerts != nullptr && rowFields ? &rowset : nullptr);
    // Must come before the alerts are moved out below. An exception up to here leaves `alerts`
    // untouched, so the raw text is returned and nothing is half appended.
    std::string clean = delivery::WriteAlertXml(collected);
    if (alerts != nullptr) {
      alerts->insert(alerts->end(), std::make_move_iterator(collected.begin()),
                     std::make_move_iterator(collected.end()));
    }
    return clean;
  } catch (const std::exception& e) {
    // Not expected of the engine; the text is kept as it came, never dropped.
    std::cerr << "logicprocessor: " << e.what() << "; the alerts are written as they came and not delivered\n";
    return xml;
  }
}

void Engine::ReleaseProcessors() {
  std::lock_guard lock(syslogIdsLock);
  for (int32_t& id : syslogIds) {
    if (id >= 0) ReleaseLogicProcessor(id);
    // The slot stays, and -1 makes the next request build the processor anew.
    id = -1;
  }
  std::lock_guard w3c(w3cLock);
  for (const auto& [name, entry] : w3cIds) ReleaseLogicProcessor(entry.id);
  w3cIds.clear();
  for (int32_t& id : w3cFallbackIds) {
    if (id >= 0) ReleaseLogicProcessor(id);
    id = -1;
  }
}

}  // namespace lp::host
