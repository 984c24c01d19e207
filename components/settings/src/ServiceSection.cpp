// The sections of the service around the engine: `inputs`, `metrics` and
// `user`, read by `logicprocessor run`.
#include "ConfigState.h"
#include "Reading.h"
#include "logicprocessor/settings/Service.h"

namespace lp::settings {
namespace {

// An ADDR:PORT text: the port part must be there; the program checks the rest
// when it binds.
void ReadAddress(Reading& r, const Fields& fields, const char* key, std::string& out) {
  const Field* field = fields.Find(key);
  if (!field) return;
  if (auto text = r.ReadText(field->value, key)) {
    const size_t colon = text->rfind(':');
    if (colon == std::string::npos || colon + 1 == text->size() || HasControl(*text)) {
      r.Error(field->value.place, std::string(key) + ": expected ADDR:PORT, such as :514 or 127.0.0.1:9464");
    } else {
      out = *text;
    }
  }
}

}  // namespace

void ReadServiceSections(Reading& r, const Fields& top) {
  ServiceSettings& service = r.snapshot->service;
  service.console = top.Find("console") != nullptr;
  if (const Field* inputs = top.Find("inputs")) {
    constexpr std::string_view kInputKeys[] = {"syslog"};
    if (auto fields = r.ReadMap(inputs->value, "inputs", kInputKeys)) {
      if (const Field* syslog = fields->Find("syslog")) {
        constexpr std::string_view kSyslogKeys[] = {"udp", "tcp"};
        if (auto listeners = r.ReadMap(syslog->value, "syslog", kSyslogKeys)) {
          ReadAddress(r, *listeners, "udp", service.syslogUdp);
          ReadAddress(r, *listeners, "tcp", service.syslogTcp);
        }
      }
    }
  }
  if (const Field* metrics = top.Find("metrics")) {
    constexpr std::string_view kKeys[] = {"listen"};
    if (auto fields = r.ReadMap(metrics->value, "metrics", kKeys)) ReadAddress(r, *fields, "listen", service.metricsListen);
  }
  if (const Field* user = top.Find("user")) {
    if (auto name = r.ReadName(user->value, "user")) service.user = *name;
  }
}

ServiceSettings CurrentServiceSettings() { return CurrentSnapshot()->service; }

}  // namespace lp::settings
