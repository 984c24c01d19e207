// Fuzzes the syslog parser: every input is a stream of lines; each line must
// parse without fault and every text of the record must lie inside the line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "parse/SyslogParser.h"

namespace {

void CheckInside(std::string_view part, std::string_view line) {
  if (part.empty()) return;
  if (part.data() < line.data() || part.data() + part.size() > line.data() + line.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static lp::host::LocalClock clock;
  lp::host::SyslogParser parser(clock);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  lp::host::SyslogRecord r;
  while (!input.empty()) {
    size_t nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view{} : input.substr(nl + 1);
    parser.Parse(line, r);
    for (std::string_view part :
         {r.hostname, r.program, r.processId, r.messageId, r.structuredData, r.message}) {
      CheckInside(part, line);
    }
    if (r.format == lp::host::SyslogFormat::NotParsed && r.message != line) std::abort();
    if (r.hasTimestamp && (r.timestamp.month < 1 || r.timestamp.month > 12 || r.timestamp.day < 1 ||
                           r.timestamp.day > 31 || r.timestamp.hour > 23 || r.timestamp.minute > 59 ||
                           r.timestamp.second > 59)) {
      std::abort();
    }
  }
  return 0;
}
