/*
 * Turns filter definitions into filters owned by shared pointers, which give them back to the
 * library through Release. A rule's own filter is required, so failing to make it raises; a
 * leading test is optional, so its failure yields an empty one.
 */
#include "evaluators/SharedFilters.h"

#include <stdexcept>

#include "log/Log.h"

namespace lp {
namespace {

// Runs as the deleter of a shared pointer, where an escaping exception would end the process.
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

LeadingTest MakeLeadingTest(IFilterDefinition* definition) noexcept {
  try {
    if (definition == nullptr) return {};
    const char16_t* key = nullptr;
    IFilter* made = CreateLeadingTestFilter(definition, &key);
    if (made == nullptr) return {};
    LeadingTest leading{std::shared_ptr<IFilter>(made, ReleaseFilter), {}};
    // The test already has its owner, so returning here releases it.
    if (key == nullptr) return {};
    leading.key = key;
    return leading;
  } catch (...) {
    LogMessage(kLogError, u"Unexpected exception when making the leading test of a rule filter");
    return {};
  }
}

std::shared_ptr<IFilter> SharedFilters::For(IFilterDefinition* definition) {
  if (definition == nullptr) return MakeFilter(definition);  // the library decides what no definition is
  const char16_t* expression = definition->GetExpression();
  // Definitions with equal text share the filter compiled from the first.
  return byExpression.Find(expression != nullptr ? expression : u"", [&] { return MakeFilter(definition); });
}

}  // namespace lp
