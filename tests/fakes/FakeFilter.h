// Fake of the filter contract: CreateFilterFromFilterDefinition and IFilter.
//
// How tests drive it: the verdict of each Evaluate comes from
// TheWorld().filterVerdicts (one value consumed per call, in order), else from
// TheWorld().filterFunction(expression, row), else 1 (the row passes). An
// expression listed in TheWorld().badFilterExpressions makes the factory raise
// std::invalid_argument, as a filter that does not compile. Every evaluation
// is kept in TheWorld().filterEvaluations; calls are journaled as
// "CreateFilterFromFilterDefinition(expr)", "IFilter.Evaluate(expr)" and
// "IFilter.Release(expr)", and "IFilter.Evaluate" can be made to raise with
// FailOn. TheWorld().Live("IFilter") counts filters not yet released.
#pragma once

#include "fakes/FakeWorld.h"
#include "logicprocessor/Filter.h"
