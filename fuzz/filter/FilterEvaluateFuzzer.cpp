// A random expression judged against random rows of two layouts.
// Input: the expression on the first line, then one line per field of the
// row: MESSAGE, PROGRAM, SOURCE_ADDRESS, SEVERITY (as a number), then the
// rest feeds a second row whose columns stand in another order.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "TestRow.h"
#include "logicprocessor/Filter.h"
#include "logicprocessor/common/Utf.h"
#include "logicprocessor/filter/FilterCheck.h"

namespace {

using lp::filter::testing::TestRow;

constexpr size_t kMaxInput = 8192;

class Definition final : public IFilterDefinition {
 public:
  explicit Definition(const char16_t* expression) : expression_(expression) {}
  const char16_t* GetExpression() override { return expression_; }

 private:
  const char16_t* expression_;
};

std::string_view NextLine(std::string_view& input) {
  const size_t end = input.find('\n');
  const std::string_view line = input.substr(0, end);
  input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  return line;
}

int32_t Number(std::string_view text) {
  int64_t value = 0;
  for (char c : text) value = (value * 31 + static_cast<unsigned char>(c)) % 4294967296LL;
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return -1;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::u16string expression = lp::text::ToUtf16(NextLine(input));
  expression.resize(std::char_traits<char16_t>::length(expression.c_str()));
  Definition definition(expression.c_str());
  IFilter* filter = nullptr;
  try {
    filter = CreateFilterFromFilterDefinition(&definition);
  } catch (const std::invalid_argument&) {
    return 0;
  }

  // Field texts may hold U+0000: the length, not a terminator, ends them.
  const std::u16string message = lp::text::ToUtf16(NextLine(input));
  const std::u16string program = lp::text::ToUtf16(NextLine(input));
  const std::u16string address = lp::text::ToUtf16(NextLine(input));
  const int32_t severity = Number(NextLine(input));
  TestRow first(1, {{u"MESSAGE", message},
                    {u"PROGRAM", program},
                    {u"SOURCE_ADDRESS", address},
                    {u"SEVERITY", severity},
                    {u"DATE", EventTimestamp{static_cast<int16_t>(severity), static_cast<uint16_t>(severity),
                                             static_cast<uint16_t>(severity >> 16), 0, 0, 0, 0}}});
  const std::u16string rest = lp::text::ToUtf16(input);
  TestRow second(2, {{u"SC_STATUS", Number(input)},
                     {u"MESSAGE", rest},
                     {u"C_IP", rest.substr(0, 48)},
                     {u"PROGRAM", std::u16string()}});
  const int32_t a = filter->Evaluate(&first);
  const int32_t b = filter->Evaluate(&second);
  // The verdict depends on the row alone, not on what was judged before.
  if (filter->Evaluate(&first) != a || filter->Evaluate(&second) != b) __builtin_trap();
  if ((a != 0 && a != 1) || (b != 0 && b != 1)) __builtin_trap();
  filter->Release();
  return 0;
}
