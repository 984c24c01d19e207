// The leading test of a filter (CreateLeadingTestFilter): the first operand
// of the program's top `and`, evaluated as a filter of its own over the same
// compiled program.
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "Nodes.h"
#include "ProgramCache.h"
#include "logicprocessor/Filter.h"

namespace lp::filter {
namespace {

class LeadingTestFilter final : public IFilter {
 public:
  LeadingTestFilter(std::shared_ptr<const Program> program, const Node* test, std::u16string key)
      : program_(std::move(program)), test_(test), reader_(program_->fields), key_(std::move(key)) {}
  const char16_t* Key() const { return key_.c_str(); }

  int32_t Evaluate(EventRow* row) override {
    reader_.Bind(row);
    return test_->Evaluate(reader_) ? 1 : 0;
  }
  void Release() override { delete this; }

 private:
  ~LeadingTestFilter() = default;

  std::shared_ptr<const Program> program_;  // holds `test_`
  const Node* test_;
  RowReader reader_;
  std::u16string key_;
};

// The tests a leading test may be: those whose shape says all they do. An
// ordering of texts (`<`, `>=` ...) is opaque in the shape, so not taken.
bool SpelledOut(const Node& node) {
  if (const auto* compare = dynamic_cast<const TextCompareNode*>(&node)) return compare->IsEquality();
  return dynamic_cast<const TextTestNode*>(&node) != nullptr || dynamic_cast<const NumberCompareNode*>(&node) != nullptr ||
         dynamic_cast<const InListNode*>(&node) != nullptr || dynamic_cast<const ExistsNode*>(&node) != nullptr ||
         dynamic_cast<const EmptyNode*>(&node) != nullptr;
}

void AppendNumber(std::u16string& out, int64_t value) {
  const std::string digits = std::to_string(value);
  out.append(digits.begin(), digits.end());
  out += u';';
}

void AppendText(std::u16string& out, std::u16string_view text) {
  AppendNumber(out, static_cast<int64_t>(text.size()));
  out += text;
}

// Every part of the shape, each text with its length, so that two keys are
// equal only for equal shapes.
void AppendShape(std::u16string& out, const FilterShape& shape) {
  AppendNumber(out, static_cast<int64_t>(shape.kind));
  AppendText(out, shape.field);
  AppendNumber(out, static_cast<int64_t>(shape.textOp));
  AppendNumber(out, shape.ignoreCase ? 1 : 0);
  AppendText(out, shape.literal);
  AppendNumber(out, static_cast<int64_t>(shape.numberOp));
  AppendNumber(out, shape.number);
  AppendText(out, shape.key);
  AppendNumber(out, static_cast<int64_t>(shape.operands.size()));
  for (const FilterShape& operand : shape.operands) AppendShape(out, operand);
}

}  // namespace

}  // namespace lp::filter

IFilter* CreateLeadingTestFilter(IFilterDefinition* definition, const char16_t** key) {
  using namespace lp::filter;
  if (definition == nullptr) throw std::invalid_argument("filter: no filter definition");
  if (key == nullptr) throw std::invalid_argument("filter: nowhere to put the leading test's key");
  const char16_t* expression = definition->GetExpression();
  if (expression == nullptr) throw std::invalid_argument("filter: the definition has no expression");
  std::shared_ptr<const Program> program = SharedProgram(expression);
  const auto* top = dynamic_cast<const AndNode*>(program->root.get());
  const Node* test = top != nullptr ? top->First() : nullptr;
  if (test == nullptr || !SpelledOut(*test)) return nullptr;
  // The node's kind first: two kinds of test with one shape (empty(F) and
  // F == "") are kept apart, as their reads of the field differ.
  const Node& node = *test;
  const char* kind = typeid(node).name();
  std::u16string text(kind, kind + std::char_traits<char>::length(kind));
  text += u'|';
  AppendShape(text, test->Describe(program->fields));
  auto* filter = new LeadingTestFilter(std::move(program), test, std::move(text));
  *key = filter->Key();
  return filter;
}
