// What the filter tests make their filters from: a definition of one fixed
// expression, and a filter ended with its Release.
#pragma once

#include <memory>

#include "logicprocessor/Filter.h"

namespace lp::filter::testing {

class Definition final : public IFilterDefinition {
 public:
  explicit Definition(const char16_t* expression) : expression_(expression) {}
  const char16_t* GetExpression() override { return expression_; }

 private:
  const char16_t* expression_;
};

struct FilterDeleter {
  void operator()(IFilter* filter) const { filter->Release(); }
};
using FilterPtr = std::unique_ptr<IFilter, FilterDeleter>;

}  // namespace lp::filter::testing
