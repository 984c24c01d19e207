// The filter contract: a rule's event filter.
//
// Conventions:
//  1. Text is UTF-16 (char16_t).
//  2. A filter is made once per rule evaluator and evaluated for every row
//     that reaches its rule, on one thread at a time.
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
  // Ends the filter. Called once, when the rule evaluator that holds it ends.
  virtual void Release() = 0;

 protected:
  IFilter() = default;
  ~IFilter() = default;
};

extern "C" {
// Compiles the filter of `definition`; the caller ends it with Release.
// Raises std::invalid_argument (with the position of the error in its text)
// when the expression does not compile.
LP_COMPONENT_API IFilter* CreateFilterFromFilterDefinition(IFilterDefinition* definition);
}
