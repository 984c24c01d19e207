// Feeds arbitrary bytes to the configuration reader as a file's text: it must
// answer with a configuration or with placed mistakes, never crash or hang.
// When a text loads, the settings objects made over it are exercised too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "logicprocessor/RulesSettings.h"
#include "logicprocessor/settings/Configuration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto errors = lp::settings::LoadConfigurationText(text, "fuzz.yaml", "/fuzz");
  for (const auto& error : errors) {
    if (error.file != "fuzz.yaml" || error.line < 0 || error.column < 0 || error.message.empty()) __builtin_trap();
  }
  if (!errors.empty()) return 0;
  IRulesSettings* settings = CreateRulesSettings();
  for (const char16_t* name : {u"web01", u"10.1.2.3", u"unlisted", u""}) {
    const char16_t* computer = settings->ResolveComputerName(name);
    RuleList* rules = settings->GetRules(computer, 1);
    for (uint32_t i = 0; i < rules->GetCount(); ++i) {
      RuleDefinition* rule = rules->GetRule(i);
      (void)rule->GetName();
      (void)rule->GetFilterDefinition()->GetExpression();
      if (rule->GetActions()) (void)rule->GetActions()->GetEmailUsers()->GetText();
    }
    rules->Release();
    (void)settings->GetNotString(computer);
  }
  settings->Release();
  lp::settings::UnloadConfiguration();
  return 0;
}
