// The `commands` section: the limits of every rule's commands together and
// where a command's standard error goes.
//
//   commands:
//     max_running: 32     # programs of all rules running at once
//     queue: 256          # launches waiting for a place, all rules together
//     per_second: 50      # starts a second, all rules together (0: no limit)
//     stderr: log         # log: the start of it in the diagnostic log; discard
#include "Reading.h"

namespace lp::settings {

void ReadCommandsSection(Reading& r, const Fields& top) {
  const Field* section = top.Find("commands");
  if (!section) return;
  constexpr std::string_view kKeys[] = {"max_running", "queue", "per_second", "stderr"};
  auto fields = r.ReadMap(section->value, "commands", kKeys);
  if (!fields) return;
  General& general = r.snapshot->general;
  struct Limit {
    const char* key;
    int32_t* value;
    int64_t min;
    int64_t max;
  };
  const Limit known[] = {{"max_running", &general.commandLimits.maxRunning, 1, 10000},
                         {"queue", &general.commandLimits.queueLength, 0, 1000000},
                         {"per_second", &general.commandLimits.launchesPerSecond, 0, 10000}};
  for (const Limit& limit : known) {
    if (const Field* f = fields->Find(limit.key)) {
      if (auto v = r.ReadInteger(f->value, limit.key, limit.min, limit.max)) *limit.value = static_cast<int32_t>(*v);
    }
  }
  if (const Field* f = fields->Find("stderr")) {
    if (auto logged = r.ReadWord<bool>(f->value, "stderr", {{"log", true}, {"discard", false}})) {
      general.commandErrorsLogged = *logged;
    }
  }
}

}  // namespace lp::settings
