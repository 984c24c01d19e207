// The filter contract: a rule's event filter.
//
// Conventions:
//  1. Text is UTF-16 (char16_t).
//  2. A filter is made once per expression of a processor's rules, shared by
//     the rule evaluators of its computers, and evaluated for every row that
//     reaches its rule, on one thread at a time; it keeps nothing of a row
//     from one evaluation to the next.
//  3. Failures are raised as C++ exceptions derived from std::exception.
#pragma once

#include <cstdint>

#include "logicprocessor/EventRowset.h"
#include "logicprocessor/Export.h"

// The definition of a filter, as the settings hold it.
class IFilterDefinition {
 public:
  IFilterDefinition(const IFilterDefinition&) = delete;
  IFilterDefinition& operator=(const IFilterDefinition&) = delete;
  // The filter expression; valid as long as the definition. The empty text is
  // a filter that accepts every row.
  virtual const char16_t* GetExpression() = 0;

 protected:
  IFilterDefinition() = default;
  ~IFilterDefinition() = default;
};

// A compiled filter.
class IFilter {
 public:
  IFilter(const IFilter&) = delete;
  IFilter& operator=(const IFilter&) = delete;
  // Judges `row`: more than 0 when the row passes, 0 or less when it does not.
  // Raises when the row cannot be read.
  virtual int32_t Evaluate(EventRow* row) = 0;
  // Ends the filter. Called once, when the last rule evaluator that holds it ends.
  virtual void Release() = 0;

 protected:
  IFilter() = default;
  ~IFilter() = default;
};

// Fields taken from a row's own text: a regular expression applied to one
// field, whose named groups become fields of the row. Made once per computer
// evaluator; used by one thread at a time.
class IFieldExtractor {
 public:
  IFieldExtractor(const IFieldExtractor&) = delete;
  IFieldExtractor& operator=(const IFieldExtractor&) = delete;
  // Searches the row's field once. On a match, writes the text of each named
  // group that took part into the row's text field of the group's name
  // (fields the row does not have are left out) and answers the number of
  // fields written; 0 when the pattern does not match or the row lacks the
  // field searched. Raises when the row cannot be read or written.
  virtual int32_t Extract(EventRow* row) = 0;
  // Ends the extractor.
  virtual void Release() = 0;

 protected:
  IFieldExtractor() = default;
  ~IFieldExtractor() = default;
};

extern "C" {
// Compiles the filter of `definition`; the caller ends it with Release.
// Raises std::invalid_argument (with the position of the error in its text)
// when the expression does not compile.
LP_COMPONENT_API IFilter* CreateFilterFromFilterDefinition(IFilterDefinition* definition);
// The first test of the filter of `definition`, as a filter of its own, when
// the expression is an `and` whose first operand is a test of texts, numbers,
// an `in` list, exists or empty (not a regular expression, an address range
// or an ordering of texts); null otherwise. Such a filter passes no row its
// leading test fails, so rules that open with the same test need it judged
// once per row. `*key` is set to a text, valid as long as the returned
// filter, that is equal for two leading tests exactly when they are the same
// test of the same fields. The caller ends the filter with Release. Raises
// std::invalid_argument when the expression does not compile.
LP_COMPONENT_API IFilter* CreateLeadingTestFilter(IFilterDefinition* definition, const char16_t** key);
// Compiles an extractor of `pattern` (RE2 syntax) over the field `field`;
// the caller ends it with Release. Raises std::invalid_argument when the
// pattern does not compile or has no named group.
LP_COMPONENT_API IFieldExtractor* CreateFieldExtractor(const char16_t* field, const char16_t* pattern);
}
