// Feeds arbitrary bytes to the rule tools' readers: as a Sigma file (every
// rule converted into a filter that compiles, or refused with a reason), as a
// cases file, and as a filter, whose shape must never be found not to cover
// itself (that would be a warning about a rule that works).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "CasesFile.h"
#include "FilterLogic.h"
#include "SigmaConvert.h"
#include "logicprocessor/common/Utf.h"
#include "logicprocessor/filter/FilterCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const lp::tools::SigmaFieldMap map = lp::tools::DefaultSigmaFieldMap();
  std::vector<lp::tools::SigmaConversion> conversions = lp::tools::ConvertSigma(text, "fuzz.yml", map);
  for (const lp::tools::SigmaConversion& c : conversions) {
    if (!c.converted && c.reason.empty()) __builtin_trap();
    if (c.converted && lp::filter::CheckFilterExpression(lp::text::ToUtf16(c.filter))) __builtin_trap();
  }
  (void)lp::tools::EmitRules(conversions);
  const lp::tools::CasesFile cases = lp::tools::ReadCases(text);
  for (const lp::tools::CaseError& e : cases.errors) {
    if (e.place.line < 1 || e.message.empty()) __builtin_trap();
  }
  auto described = lp::filter::DescribeFilterExpression(lp::text::ToUtf16(text));
  if (auto* shape = std::get_if<lp::filter::FilterShape>(&described)) {
    (void)lp::tools::CanPass(*shape);
    if (lp::tools::Covers(*shape, *shape) == lp::tools::Answer::kNo) __builtin_trap();
  }
  return 0;
}
