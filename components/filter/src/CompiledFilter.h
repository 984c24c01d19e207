// IFilter over a compiled program: made once per rule, evaluated per row.
#pragma once

#include <cstdint>

#include "FilterParser.h"
#include "logicprocessor/Filter.h"

namespace lp::filter {

class CompiledFilter final : public IFilter {
 public:
  explicit CompiledFilter(Program program);

  // Answers 1 when `row` passes, 0 when it does not. Allocates nothing; reads
  // the fields the program names through columns resolved once per layout.
  int32_t Evaluate(EventRow* row) override;
  void Release() override;

 private:
  ~CompiledFilter() = default;

  NodePtr root_;
  RowReader reader_;
};

}  // namespace lp::filter
