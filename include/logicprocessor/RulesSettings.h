// The settings contract: rules per computer, computer flags and general settings.
//
// Conventions:
//  1. Text is UTF-16 (char16_t). Texts passed in are only read during the
//     call. Texts returned stay valid until the object that returned them (or,
//     for a rule's texts, its RuleList) is released.
//  2. No operation returns null unless said.
//  3. Objects made by a Create function and RuleLists are ended with their own
//     Release. RuleDefinition, RuleActions, RecipientList and
//     IFilterDefinition objects belong to their RuleList and are never ended
//     by the caller.
//  4. Failures are raised as C++ exceptions derived from std::exception.
//  5. Operations added after the first version of this contract have a body
//     that answers what a settings store which does not know them means, so
//     an implementation written before them builds and behaves unchanged.
//     Field lists are texts of field names joined by ",", with no blanks
//     ("SRC_IP,USER"); the empty text is no field.
#pragma once

#include <cstdint>

#include "logicprocessor/Export.h"
#include "logicprocessor/Filter.h"

// The limits of launched commands: of one rule's commands (RuleActions), or
// of every rule's commands together (IGeneralSettings). A launch that finds
// `maxRunning` commands running, or no launch left this second, waits in a
// queue of `queueLength` launches at most; beyond that it is refused and
// counted.
struct CommandLimits {
  int32_t timeoutSeconds;     // a program running longer is ended; 0: no limit
  int32_t maxRunning;         // at least 1
  int32_t queueLength;        // 0: no waiting, a launch that cannot start is refused
  int32_t launchesPerSecond;  // 0: no limit
};

// A list of recipients (users or groups) of one alert type.
class RecipientList {
 public:
  RecipientList(const RecipientList&) = delete;
  RecipientList& operator=(const RecipientList&) = delete;
  // The whole list as one text, as the alert XML carries it.
  virtual const char16_t* GetText() = 0;

 protected:
  RecipientList() = default;
  ~RecipientList() = default;
};

// What a rule does when it fires.
class RuleActions {
 public:
  RuleActions(const RuleActions&) = delete;
  RuleActions& operator=(const RuleActions&) = delete;
  virtual bool GetArchive() = 0;
  virtual bool GetEmailAlert() = 0;
  virtual RecipientList* GetEmailUsers() = 0;
  virtual RecipientList* GetEmailGroups() = 0;
  virtual bool GetNetworkAlert() = 0;
  virtual RecipientList* GetNetworkUsers() = 0;
  virtual RecipientList* GetNetworkGroups() = 0;
  virtual bool GetSmsAlert() = 0;
  virtual RecipientList* GetSmsUsers() = 0;
  virtual RecipientList* GetSmsGroups() = 0;
  virtual bool GetRunCommand() = 0;
  // The command line: the program, optionally between double quotes, then its
  // parameters, which may hold placeholders ("%SOURCE_ADDRESS%").
  virtual const char16_t* GetCommandLine() = 0;
  // The limits of this rule's commands (the timeout applies to each program).
  virtual CommandLimits GetCommandLimits() = 0;

 protected:
  RuleActions() = default;
  ~RuleActions() = default;
};

// One rule.
class RuleDefinition {
 public:
  RuleDefinition(const RuleDefinition&) = delete;
  RuleDefinition& operator=(const RuleDefinition&) = delete;
  // The name written to a matching row's RULE_NAME field.
  virtual const char16_t* GetName() = 0;
  // The level written to PC_ALERT_LEVEL; 1 to 5 are counted apart.
  virtual int32_t GetAlertLevel() = 0;
  // Nonzero when GetActions is to be read.
  virtual int32_t HasActions() = 0;
  virtual bool IsThresholdEnabled() = 0;
  // Rows needed within the interval for the rule to fire.
  virtual int32_t GetThresholdCount() = 0;
  // Length of the threshold window in seconds.
  virtual int32_t GetThresholdInterval() = 0;
  // 1: tried only inside the computer's weekly schedule; 2: only outside it;
  // any other value: always tried.
  virtual int32_t GetNotMode() = 0;
  // The rule's filter, handed to CreateFilterFromFilterDefinition.
  virtual IFilterDefinition* GetFilterDefinition() = 0;
  // The rule's actions, or null.
  virtual RuleActions* GetActions() = 0;

  // Added operations (convention 5).

  // Which rows the threshold counts: kThresholdCountsMatched, only the rows
  // the filter accepts; kThresholdCountsReached, every row that reaches the
  // rule whatever the filter says (the first behaviour of thresholds).
  virtual int32_t GetThresholdCounting() { return kThresholdCountsMatched; }
  // Whether a matching row that does not complete the threshold's count is
  // kept in the archive (when the rule's actions archive), marked with the
  // rule; false: it is discarded.
  virtual bool KeepsHeldRows() { return true; }
  // The fields whose texts make the key of the threshold: one count per
  // distinct key. The empty text: one count for the rule.
  virtual const char16_t* GetThresholdKeyFields() { return u""; }
  // At most this many keys of the threshold are counted at once; a new key
  // beyond it drops the key idle longest.
  virtual int32_t GetThresholdMaxKeys() { return kDefaultMaxKeys; }
  // Seconds during which the rule, once fired for a key, queues no alert and
  // launches no command for that key again (its rows are still marked and
  // archived). 0: no suppression.
  virtual int32_t GetSuppressInterval() { return 0; }
  // The fields whose texts make the key of the suppression.
  virtual const char16_t* GetSuppressKeyFields() { return u""; }
  // At most this many keys of the suppression are kept at once.
  virtual int32_t GetSuppressMaxKeys() { return kDefaultMaxKeys; }

  static constexpr int32_t kThresholdCountsMatched = 0;
  static constexpr int32_t kThresholdCountsReached = 1;
  static constexpr int32_t kDefaultMaxKeys = 10000;

 protected:
  RuleDefinition() = default;
  ~RuleDefinition() = default;
};

// The rules of one computer for one processor kind, in the order they are tried.
class RuleList {
 public:
  RuleList(const RuleList&) = delete;
  RuleList& operator=(const RuleList&) = delete;
  // Ends the list and every rule it handed out.
  virtual void Release() = 0;
  virtual uint32_t GetCount() = 0;
  // Rule `index` (below GetCount), valid until the list's Release. Raises
  // std::out_of_range for an index at or beyond the count.
  virtual RuleDefinition* GetRule(uint32_t index) = 0;

 protected:
  RuleList() = default;
  ~RuleList() = default;
};

// The fields a computer's rows get from their own texts before its rules are
// tried: each entry a regular expression whose named groups become fields.
class ExtractorList {
 public:
  ExtractorList(const ExtractorList&) = delete;
  ExtractorList& operator=(const ExtractorList&) = delete;
  // Ends the list and the texts it handed out.
  virtual void Release() = 0;
  virtual uint32_t GetCount() = 0;
  // The field the pattern is applied to. Raises std::out_of_range for an
  // index at or beyond the count, as GetPattern.
  virtual const char16_t* GetField(uint32_t index) = 0;
  // The pattern (RE2 syntax) whose named groups name the fields it gives.
  virtual const char16_t* GetPattern(uint32_t index) = 0;

 protected:
  ExtractorList() = default;
  ~ExtractorList() = default;
};

// The rules settings, one consistent view of the configuration.
class IRulesSettings {
 public:
  IRulesSettings(const IRulesSettings&) = delete;
  IRulesSettings& operator=(const IRulesSettings&) = delete;
  virtual void Release() = 0;
  // The rules of `computer` for `kind`; the caller owns the list and ends it
  // with its Release. The list stays usable after this object's Release.
  virtual RuleList* GetRules(const char16_t* computer, int32_t kind) = 0;
  // Whether every row of `computer` of `kind` is archived without rule evaluation.
  virtual bool GetArchiveAll(const char16_t* computer, int32_t kind) = 0;
  // The computer name that `source` (a host name or address from an event)
  // stands for; the empty text when there is none.
  virtual const char16_t* ResolveComputerName(const char16_t* source) = 0;
  virtual bool IsComputerEnabled(const char16_t* computer) = 0;
  virtual bool IsAccepted(const char16_t* computer, int32_t kind) = 0;
  // The weekly schedule of `computer`: one day string per day, Monday first,
  // each followed by ",". A day string is a number in the digits
  // "0123456789abcdef" whose bit b stands for the local hour b.
  virtual const char16_t* GetNotString(const char16_t* computer) = 0;

  // Limits on what one processor keeps (a settings object that does not know
  // them keeps these defaults).

  // Most computers a processor keeps evaluators for. The rows of any further
  // computer are evaluated as GetOverflowComputer's, which is always kept.
  virtual int32_t GetMaxComputers() { return kDefaultMaxComputers; }
  // The computer that stands for the computers beyond GetMaxComputers; valid
  // as long as this object.
  virtual const char16_t* GetOverflowComputer() { return kDefaultOverflowComputer; }
  // Seconds without a row after which a computer's evaluator is released
  // (made again from the settings when its next row comes).
  virtual int32_t GetComputerIdleSeconds() { return kDefaultComputerIdleSeconds; }

  static constexpr int32_t kDefaultMaxComputers = 10000;
  static constexpr const char16_t* kDefaultOverflowComputer = u"other-computers";
  static constexpr int32_t kDefaultComputerIdleSeconds = 600;

  // Added operations (convention 5).

  // The extractors of `computer` for `kind`, in the order they run; the
  // caller ends the list with its Release. Null when there are none.
  virtual ExtractorList* GetExtractors(const char16_t* computer, int32_t kind) {
    (void)computer;
    (void)kind;
    return nullptr;
  }

 protected:
  IRulesSettings() = default;
  ~IRulesSettings() = default;
};

// Settings of the product as a whole.
class IGeneralSettings {
 public:
  IGeneralSettings(const IGeneralSettings&) = delete;
  IGeneralSettings& operator=(const IGeneralSettings&) = delete;
  virtual void Release() = 0;
  // The directory of the diagnostic log.
  virtual const char16_t* GetLogDirectory() = 0;
  // True: every log entry is kept; false: only errors.
  virtual bool IsDebugLogging() = 0;
  // The limits of every rule's commands together (timeoutSeconds unused).
  virtual CommandLimits GetCommandLimits() = 0;
  // True: what a command writes on standard error goes to the diagnostic log
  // (its start); false: a command's standard error is the null device.
  virtual bool IsCommandErrorOutputLogged() = 0;

  // Operations beyond what the core calls: for the archive and monitor components.

  // The database URL: "sqlite:PATH" or "postgresql://...".
  virtual const char16_t* GetDatabaseUrl() = 0;

 protected:
  IGeneralSettings() = default;
  ~IGeneralSettings() = default;
};

extern "C" {
// Makes a rules settings object over the configuration in force; the caller
// ends it with Release. Raises when no configuration can be had.
LP_COMPONENT_API IRulesSettings* CreateRulesSettings();
// Makes a general settings object; the caller ends it with Release.
LP_COMPONENT_API IGeneralSettings* CreateGeneralSettings();
}
