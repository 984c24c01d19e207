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
  std::u16string key = expression != nullptr ? expression : u"";
  auto found = byExpression.find(key);
  if (found != byExpression.end()) {
    if (std::shared_ptr<IFilter> held = found->second.lock()) return held;
  }
  std::shared_ptr<IFilter> made = MakeFilter(definition);
  if (found != byExpression.end()) {
    found->second = made;
    return made;
  }
  if (byExpression.size() >= pruneAt) {
    std::erase_if(byExpression, [](const auto& entry) { return entry.second.expired(); });
    pruneAt = 2 * byExpression.size() + 64;
  }
  byExpression.emplace(std::move(key), made);
  return made;
}

}  // namespace lp
