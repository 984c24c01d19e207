// Fuzzes the W3C parser: the input is one file; directives and entries in any
// order must parse without fault, and an entry's texts lie inside its line or
// come from its unquoted values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "parse/W3cParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static lp::host::LocalClock clock;
  lp::host::W3cParser parser(clock);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  lp::host::W3cRecord r;
  while (!input.empty()) {
    size_t nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view{} : input.substr(nl + 1);
    if (parser.Parse(line, r) != lp::host::W3cParser::LineKind::Entry) continue;
    if (r.line != line) std::abort();
    size_t total = 0;
    for (std::string_view t : r.texts) total += t.size();
    // Unquoting only ever shortens values.
    if (total > line.size()) std::abort();
    if (r.hasTimestamp && (r.timestamp.month < 1 || r.timestamp.month > 12 || r.timestamp.day < 1 ||
                           r.timestamp.day > 31 || r.timestamp.hour > 23)) {
      std::abort();
    }
  }
  return 0;
}
