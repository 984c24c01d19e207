/*
 * Stands in for the filter and extractor components: factories journal the call, pass through the
 * fault plan and hand out heap objects that free themselves on Release. Each object keeps only its
 * own text, while answers are read from the shared world at call time, so a test can change them
 * after the object is made. World containers are touched under the world's mutex.
 */
#include "fakes/FakeFilter.h"

#include <stdexcept>
#include <string>

namespace lp::fakes {
namespace {

class FakeFilter final : public IFilter {
 public:
  explicit FakeFilter(std::u16string expression) : expression_(std::move(expression)) {
    TheWorld().Made("IFilter");
  }
  int32_t Evaluate(EventRow* row) override {
    World& world = TheWorld();
    world.Record("IFilter.Evaluate(" + Utf8(expression_) + ")");
    // Comes after the journal entry but before the evaluation is kept, so a planned fault shows in
    // the journal and leaves nothing in filterEvaluations.
    world.faults.Hit("IFilter.Evaluate");
    std::function<int32_t(std::u16string_view, EventRow*)> function;
    {
      std::lock_guard lock(world.mutex);
      world.filterEvaluations.emplace_back(expression_, row);
      // With verdicts {0, 1} queued, the first call returns 0, the second 1, and the third falls
      // through to filterFunction.
      if (!world.filterVerdicts.empty()) {
        const int32_t verdict = world.filterVerdicts.front();
        world.filterVerdicts.pop_front();
        return verdict;
      }
      // Copied under the lock and called after it, so a slow function does not hold up other
      // threads.
      function = world.filterFunction;
    }
    return function ? function(expression_, row) : 1;
  }
  void Release() override {
    TheWorld().Record("IFilter.Release(" + Utf8(expression_) + ")");
    TheWorld().Ended("IFilter");
    delete this;
  }

 private:
  // Private, so that Release is the only way to end the object and the live count stays right.
  ~FakeFilter() = default;
  std::u16string expression_;
};

class FakeExtractor final : public IFieldExtractor {
 public:
  FakeExtractor(std::u16string field, std::u16string pattern) : field_(std::move(field)), pattern_(std::move(pattern)) {
    TheWorld().Made("IFieldExtractor");
  }
  int32_t Extract(EventRow* row) override {
    World& world = TheWorld();
    world.Record("IFieldExtractor.Extract(" + Utf8(pattern_) + ")");
    world.faults.Hit("IFieldExtractor.Extract");
    const char16_t* text = row->GetFieldTextByName(field_.c_str());
    // An empty pattern is found in any text, so it matches every row.
    if (std::u16string_view(text).find(pattern_) == std::u16string_view::npos) return 0;
    std::vector<std::pair<std::u16string, std::u16string>> fields;
    {
      std::lock_guard lock(world.mutex);
      // An unlisted pattern gives an empty list: the row matches, yet nothing is written and the
      // result is 0.
      fields = world.extractions[pattern_];
    }
    for (const auto& [name, value] : fields) row->SetFieldTextByName(value.c_str(), name.c_str());
    return static_cast<int32_t>(fields.size());
  }
  void Release() override {
    TheWorld().Record("IFieldExtractor.Release(" + Utf8(pattern_) + ")");
    TheWorld().Ended("IFieldExtractor");
    delete this;
  }

 private:
  ~FakeExtractor() = default;
  std::u16string field_;
  std::u16string pattern_;
};

}  // namespace
}  // namespace lp::fakes

extern "C" IFieldExtractor* CreateFieldExtractor(const char16_t* field, const char16_t* pattern) {
  using namespace lp::fakes;
  TheWorld().Record("CreateFieldExtractor(" + Utf8(field) + "," + Utf8(pattern) + ")");
  TheWorld().faults.Hit("CreateFieldExtractor");
  return new FakeExtractor(field, pattern);
}

// The fakes name no leading tests: every rule's filter is evaluated as the
// test asked.
extern "C" IFilter* CreateLeadingTestFilter(IFilterDefinition*, const char16_t** key) {
  if (key != nullptr) *key = nullptr;
  return nullptr;
}

extern "C" IFilter* CreateFilterFromFilterDefinition(IFilterDefinition* definition) {
  using namespace lp::fakes;
  World& world = TheWorld();
  const char16_t* text = definition == nullptr ? nullptr : definition->GetExpression();
  std::u16string expression = text == nullptr ? u"" : text;
  world.Record("CreateFilterFromFilterDefinition(" + Utf8(expression) + ")");
  world.faults.Hit("CreateFilterFromFilterDefinition");
  {
    std::lock_guard lock(world.mutex);
    // Checked before the filter is made, so a refused expression is journaled but never counted as
    // live.
    if (world.badFilterExpressions.count(expression) != 0) {
      throw std::invalid_argument("filter does not compile at 1: " + Utf8(expression));
    }
  }
  return new FakeFilter(std::move(expression));
}
