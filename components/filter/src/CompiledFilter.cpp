#include "CompiledFilter.h"

#include <stdexcept>
#include <string>
#include <variant>

#include "logicprocessor/common/Utf.h"
#include "logicprocessor/filter/FilterCheck.h"

namespace lp::filter {

CompiledFilter::CompiledFilter(Program program)
    : root_(std::move(program.root)), reader_(std::move(program.fields)) {}

int32_t CompiledFilter::Evaluate(EventRow* row) {
  reader_.Bind(row);
  return root_->Evaluate(reader_) ? 1 : 0;
}

void CompiledFilter::Release() { delete this; }

std::optional<FilterError> CheckFilterExpression(std::u16string_view expression) {
  std::variant<Program, FilterError> compiled = CompileFilter(expression);
  if (auto* error = std::get_if<FilterError>(&compiled)) return std::move(*error);
  return std::nullopt;
}

}  // namespace lp::filter

IFilter* CreateFilterFromFilterDefinition(IFilterDefinition* definition) {
  if (definition == nullptr) throw std::invalid_argument("filter: no filter definition");
  const char16_t* expression = definition->GetExpression();
  // A definition without a text is broken, not empty: accepting every row
  // would fire the rule on everything.
  if (expression == nullptr) throw std::invalid_argument("filter: the definition has no expression");
  std::variant<lp::filter::Program, lp::filter::FilterError> compiled =
      lp::filter::CompileFilter(expression);
  if (auto* error = std::get_if<lp::filter::FilterError>(&compiled)) {
    throw std::invalid_argument("filter \"" + lp::text::ToUtf8(expression) + "\" does not compile at offset " +
                                std::to_string(error->offset) + ": " + error->message);
  }
  return new lp::filter::CompiledFilter(std::move(std::get<lp::filter::Program>(compiled)));
}
