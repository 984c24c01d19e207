/*
 * Runs compiled filter expressions against rows and answers questions about an expression without
 * a row. A filter holds its program through a shared pointer to const and keeps a reader of its
 * own for the row; the two checking functions compile afresh and drop the program on return.
 */
#include "CompiledFilter.h"

#include <stdexcept>
#include <string>
#include <variant>

#include "logicprocessor/common/Utf.h"
#include "ProgramCache.h"
#include "logicprocessor/filter/FilterCheck.h"

namespace lp::filter {

// The reader takes the fields from the member because the parameter has been moved from by then,
// so program_ must stay declared before reader_.
CompiledFilter::CompiledFilter(std::shared_ptr<const Program> program)
    : program_(std::move(program)), reader_(program_->fields) {}

int32_t CompiledFilter::Evaluate(EventRow* row) {
  reader_.Bind(row);
  return program_->root->Evaluate(reader_) ? 1 : 0;
}

// Valid only for a filter made with new, as the factory below does; the pointer is dead
// afterwards.
void CompiledFilter::Release() { delete this; }

std::optional<FilterError> CheckFilterExpression(std::u16string_view expression) {
  std::variant<Program, FilterError> compiled = CompileFilter(expression);
  if (auto* error = std::get_if<FilterError>(&compiled)) return std::move(*error);
  return std::nullopt;
}

std::vector<FilterField> FilterFieldNames(std::u16string_view expression) {
  std::variant<Program, FilterError> compiled = CompileFilter(expression);
  std::vector<FilterField> fields;
  if (auto* program = std::get_if<Program>(&compiled)) {
    for (size_t i = 0; i < program->fields.size(); ++i) {
      // The names can be moved out since this Program is local; fieldOffsets runs parallel to
      // fields by index.
      fields.push_back({std::move(program->fields[i]), program->fieldOffsets[i]});
    }
  }
  return fields;
}

}  // namespace lp::filter

IFilter* CreateFilterFromFilterDefinition(IFilterDefinition* definition) {
  if (definition == nullptr) throw std::invalid_argument("filter: no filter definition");
  const char16_t* expression = definition->GetExpression();
  // A definition without a text is broken, not empty: accepting every row
  // would fire the rule on everything.
  if (expression == nullptr) throw std::invalid_argument("filter: the definition has no expression");
  // An empty expression is not null and still gets here.
  return new lp::filter::CompiledFilter(lp::filter::SharedProgram(expression));
}
