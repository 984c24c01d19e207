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
    world.faults.Hit("IFilter.Evaluate");
    std::function<int32_t(std::u16string_view, EventRow*)> function;
    {
      std::lock_guard lock(world.mutex);
      world.filterEvaluations.emplace_back(expression_, row);
      if (!world.filterVerdicts.empty()) {
        const int32_t verdict = world.filterVerdicts.front();
        world.filterVerdicts.pop_front();
        return verdict;
      }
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
  ~FakeFilter() = default;
  std::u16string expression_;
};

}  // namespace
}  // namespace lp::fakes

extern "C" IFilter* CreateFilterFromFilterDefinition(IFilterDefinition* definition) {
  using namespace lp::fakes;
  World& world = TheWorld();
  const char16_t* text = definition == nullptr ? nullptr : definition->GetExpression();
  std::u16string expression = text == nullptr ? u"" : text;
  world.Record("CreateFilterFromFilterDefinition(" + Utf8(expression) + ")");
  world.faults.Hit("CreateFilterFromFilterDefinition");
  {
    std::lock_guard lock(world.mutex);
    if (world.badFilterExpressions.count(expression) != 0) {
      throw std::invalid_argument("filter does not compile at 1: " + Utf8(expression));
    }
  }
  return new FakeFilter(std::move(expression));
}
