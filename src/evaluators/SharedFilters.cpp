#include "evaluators/SharedFilters.h"

#include <stdexcept>

#include "log/Log.h"

namespace lp {
namespace {

void ReleaseFilter(IFilter* filter) noexcept {
  try {
    filter->Release();
  } catch (...) {
    LogMessage(kLogError, u"Unexpected exception when releasing rule filter");
  }
}

}  // namespace

std::shared_ptr<IFilter> MakeFilter(IFilterDefinition* definition) {
  IFilter* made = CreateFilterFromFilterDefinition(definition);
  if (made == nullptr) throw std::runtime_error("the filter library made no filter for the rule");
  return std::shared_ptr<IFilter>(made, ReleaseFilter);
}

std::shared_ptr<IFilter> SharedFilters::For(IFilterDefinition* definition) {
  if (definition == nullptr) return MakeFilter(definition);  // the library decides what no definition is
  const char16_t* expression = definition->GetExpression();
  return byExpression.Find(expression != nullptr ? expression : u"", [&] { return MakeFilter(definition); });
}

}  // namespace lp
