// The `console` section: the web console's address, secrets and certificate.
#include "ConfigState.h"
#include "Reading.h"
#include "logicprocessor/common/Utf.h"
#include "logicprocessor/settings/Console.h"

namespace lp::settings {
namespace {

// A path key of the section, resolved against the configuration's folder.
void ReadPath(Reading& r, const Fields& fields, const char* key, std::string& out) {
  // An absent key leaves `out` as it was, and so does a refused value.
  const Field* field = fields.Find(key);
  if (!field) return;
  if (auto path = r.ReadText(field->value, key)) {
    if (path->empty() || HasControl(*path)) {
      r.Error(field->value.place, std::string(key) + ": expected a file path");
    } else {
      out = lp::text::ToUtf8(r.Resolved(*path));
    }
  }
}

}  // namespace

void ReadConsoleSection(Reading& r, const Fields& top) {
  const Field* section = top.Find("console");
  if (!section) return;
  constexpr std::string_view kKeys[] = {"listen", "token_file", "password_file", "certificate", "key",
                                        "silent_after"};
  auto fields = r.ReadMap(section->value, "console", kKeys);
  if (!fields) return;
  ConsoleSettings& console = r.snapshot->console;
  if (const Field* field = fields->Find("listen")) {
    if (auto listen = r.ReadText(field->value, "listen")) {
      const size_t colon = listen->rfind(':');
      if (colon == std::string::npos || colon + 1 == listen->size() || HasControl(*listen)) {
        r.Error(field->value.place, "listen: expected ADDR:PORT, such as 127.0.0.1:8080");
      } else {
        console.listen = *listen;
      }
    }
  }
  ReadPath(r, *fields, "token_file", console.tokenFile);
  ReadPath(r, *fields, "password_file", console.passwordFile);
  ReadPath(r, *fields, "certificate", console.certificate);
  ReadPath(r, *fields, "key", console.key);
  // Runs after both paths are read. A path refused above is still empty here, so it can bring this
  // error as well.
  if (console.certificate.empty() != console.key.empty()) {
    r.Error(section->value.place, "console: a certificate needs its key, and a key its certificate");
  }
  if (const Field* field = fields->Find("silent_after")) {
    // The upper bound, ten years, is 315360000 seconds, which fits the 32-bit int it is cast to.
    if (auto seconds = r.ReadInteger(field->value, "silent_after", 1, 10LL * 365 * 86400)) {
      console.silentAfter = static_cast<int>(*seconds);
    }
  }
}

// Returns a copy, so the caller holds no part of the snapshot. Raises when no configuration can be
// loaded, unlike GetDeliverySettings, which falls back to defaults.
ConsoleSettings CurrentConsoleSettings() { return CurrentSnapshot()->console; }

}  // namespace lp::settings
