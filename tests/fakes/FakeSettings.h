// Fakes of the settings contract: IRulesSettings, RuleList, RuleDefinition,
// RuleActions, RecipientList, IFilterDefinition and IGeneralSettings.
//
// How tests drive them: fill TheWorld().computers (rules and flags per
// computer name) and TheWorld().resolvedNames, set logDirectory, debugLogging
// and databaseUrl for the general settings; then let the core call
// CreateRulesSettings / CreateGeneralSettings. Every answer is read from the
// world at the time of the call; a RuleList copies its computer's rules when it
// is made (a later change of the world does not reach it). Calls are journaled
// as "IRulesSettings.GetRules(PC1,1)", "RuleList.Release", ... and each can be
// made to raise with TheWorld().faults.FailOn("IRulesSettings.GetRules", n).
// Factories count as "CreateRulesSettings" and "CreateGeneralSettings".
//
// MakeRuleList builds a list directly, for tests of pieces that take a
// RuleList or a RuleDefinition without going through the settings.
#pragma once

#include <vector>

#include "fakes/FakeWorld.h"
#include "logicprocessor/RulesSettings.h"

namespace lp::fakes {

// A RuleList over `rules`, owned by the caller until its Release.
RuleList* MakeRuleList(std::vector<RuleSpec> rules);

}  // namespace lp::fakes
