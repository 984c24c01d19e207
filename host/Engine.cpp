#include "Engine.h"

#include <stdexcept>

#include "logicprocessor/LogicProcessor.h"
#include "logicprocessor/common/Utf.h"

namespace lp::host {

Engine::Engine(AlertTemplateSet templates_) : templates(std::move(templates_)) {
  InitLogicProcessor();
}

Engine::~Engine() {
  ReleaseProcessors();
  ShutDownLogicProcessor();
}

int32_t Engine::Make(int32_t kind, std::u16string_view name, const AlertTemplates& t) {
  std::u16string ownName(name);
  int32_t id = -1;
  if (CreateLogicProcessor(kind, &id, ownName.c_str()) != 0) {
    throw std::runtime_error("the engine refused to make a processor for " + lp::text::ToUtf8(name));
  }
  FeedAlertsTemplates(id, t.sendHtmlEmail, t.emailSubject.c_str(), t.emailMessage.c_str(),
                      t.smsMessage.c_str(), t.networkMessage.c_str());
  if (kind == kProcessorKindSyslog) {
    if (ILogicProcessor* processor = GetLogicProcessor(id)) {
      for (const DisplayValue& v : templates.syslogDisplayValues) {
        processor->SetDisplayValue(v.field.c_str(), v.value, v.text.c_str());
      }
    }
  }
  return id;
}

int32_t Engine::SyslogProcessor() {
  if (syslogId < 0) syslogId = Make(kProcessorKindSyslog, u"syslog", templates.syslog);
  return syslogId;
}

int32_t Engine::W3cProcessor(std::u16string_view name) {
  auto it = w3cIds.find(name);
  if (it != w3cIds.end()) return it->second;
  int32_t id = Make(kProcessorKindW3c, name, templates.w3c);
  w3cIds.emplace(std::u16string(name), id);
  return id;
}

std::string Engine::Process(int32_t id, EventRowset& rowset) {
  ProcessEvents(id, &rowset);
  return lp::text::ToUtf8(GetAlerterString(id));
}

void Engine::ReleaseProcessors() {
  if (syslogId >= 0) ReleaseLogicProcessor(syslogId);
  syslogId = -1;
  for (const auto& [name, id] : w3cIds) ReleaseLogicProcessor(id);
  w3cIds.clear();
}

}  // namespace lp::host
