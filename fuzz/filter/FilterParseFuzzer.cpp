// Random expressions (UTF-8, turned into UTF-16) through the checker and the
// factory: both must agree, an error must stand inside the expression, and
// nothing may crash or leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "logicprocessor/Filter.h"
#include "logicprocessor/common/Utf.h"
#include "logicprocessor/filter/FilterCheck.h"

namespace {

constexpr size_t kMaxInput = 4096;

class Definition final : public IFilterDefinition {
 public:
  explicit Definition(const char16_t* expression) : expression_(expression) {}
  const char16_t* GetExpression() override { return expression_; }

 private:
  const char16_t* expression_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return -1;
  std::u16string expression = lp::text::ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
  // The factory reads a zero-terminated text: cut at the first U+0000.
  expression.resize(std::char_traits<char16_t>::length(expression.c_str()));

  const std::optional<lp::filter::FilterError> error = lp::filter::CheckFilterExpression(expression);
  if (error && (error->offset > expression.size() || error->message.empty())) std::abort();

  Definition definition(expression.c_str());
  try {
    IFilter* filter = CreateFilterFromFilterDefinition(&definition);
    if (error) std::abort();  // the checker refused what the factory made
    filter->Release();
  } catch (const std::invalid_argument&) {
    if (!error) std::abort();  // the factory refused what the checker accepted
  }
  return 0;
}
