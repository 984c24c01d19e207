// IFilter over a compiled program: made per rule evaluator, evaluated per
// row. The program is shared with every filter of the same expression; the
// columns resolved and the text buffer are the filter's own.
#pragma once

#include <cstdint>
#include <memory>

#include "FilterParser.h"
#include "logicprocessor/Filter.h"

namespace lp::filter {

class CompiledFilter final : public IFilter {
 public:
  explicit CompiledFilter(std::shared_ptr<const Program> program);

  // Answers 1 when `row` passes, 0 when it does not. Allocates nothing; reads
  // the fields the program names through columns resolved once per layout.
  int32_t Evaluate(EventRow* row) override;
  void Release() override;

 private:
  ~CompiledFilter() = default;

  std::shared_ptr<const Program> program_;
  RowReader reader_;
};

}  // namespace lp::filter
