// The immutable snapshot of one configuration file, and the objects of the
// settings contract that live inside it.
//
// A snapshot is built once by ConfigReader and never changes afterwards; every
// IRulesSettings, RuleList and IGeneralSettings handed out holds a
// std::shared_ptr to it, so it lives while any of them does. The contract's
// operations are not const, but none of the objects below changes after it is
// built, so any number of threads may call them at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "logicprocessor/common/AddressRange.h"
#include "logicprocessor/RulesSettings.h"
#include "logicprocessor/settings/Console.h"
#include "logicprocessor/settings/Delivery.h"
#include "logicprocessor/settings/Service.h"

namespace lp::settings {

using lp::net::Address;
using lp::net::AddressRange;
using lp::net::ParseAddress;

class Recipients final : public RecipientList {
 public:
  Recipients() = default;
  void Set(std::u16string text) { text_ = std::move(text); }  // while the snapshot is built
  const char16_t* GetText() override { return text_.c_str(); }

 private:
  std::u16string text_;
};

class FilterDefinition final : public IFilterDefinition {
 public:
  FilterDefinition() = default;
  void Set(std::u16string expression) { expression_ = std::move(expression); }  // while the snapshot is built
  const char16_t* GetExpression() override { return expression_.c_str(); }
  std::u16string_view Text() const { return expression_; }

 private:
  std::u16string expression_;
};

// The limits of one rule's commands, and of all rules' together, when the
// file says nothing: a minute per program; 4 programs of a rule at once, 16
// waiting, 10 starts a second; 32 programs in all, 256 waiting, 50 a second.
inline constexpr CommandLimits kRuleCommandLimits{60, 4, 16, 10};
inline constexpr CommandLimits kTotalCommandLimits{0, 32, 256, 50};

// What a rule does when it fires. Every rule has one (the defaults when the
// file gives no actions), so HasActions is always 1.
class Actions final : public RuleActions {
 public:
  bool archive = true;
  bool email = false;
  bool sms = false;
  bool network = false;
  bool runCommand = false;
  Recipients emailUsers, emailGroups, smsUsers, smsGroups, networkUsers, networkGroups;
  std::u16string commandLine;
  CommandLimits commandLimits = kRuleCommandLimits;

  bool GetArchive() override { return archive; }
  bool GetEmailAlert() override { return email; }
  RecipientList* GetEmailUsers() override { return &emailUsers; }
  RecipientList* GetEmailGroups() override { return &emailGroups; }
  bool GetNetworkAlert() override { return network; }
  RecipientList* GetNetworkUsers() override { return &networkUsers; }
  RecipientList* GetNetworkGroups() override { return &networkGroups; }
  bool GetSmsAlert() override { return sms; }
  RecipientList* GetSmsUsers() override { return &smsUsers; }
  RecipientList* GetSmsGroups() override { return &smsGroups; }
  bool GetRunCommand() override { return runCommand; }
  const char16_t* GetCommandLine() override { return commandLine.c_str(); }
  CommandLimits GetCommandLimits() override { return commandLimits; }
};

class Rule final : public RuleDefinition {
 public:
  std::u16string name;
  int32_t kind = kProcessorKindSyslog;
  int32_t alertLevel = 1;
  bool thresholdEnabled = false;
  int32_t thresholdCount = 0;
  int32_t thresholdInterval = 0;
  int32_t thresholdCounting = kThresholdCountsMatched;
  bool keepHeldRows = true;
  std::u16string thresholdKeyFields;  // "SRC_IP,USER"
  int32_t thresholdMaxKeys = kDefaultMaxKeys;
  int32_t suppressInterval = 0;
  std::u16string suppressKeyFields;
  int32_t suppressMaxKeys = kDefaultMaxKeys;
  int32_t notMode = kNotModeAlways;
  FilterDefinition filter;
  Actions actions;

  const char16_t* GetName() override { return name.c_str(); }
  int32_t GetAlertLevel() override { return alertLevel; }
  int32_t HasActions() override { return 1; }
  bool IsThresholdEnabled() override { return thresholdEnabled; }
  int32_t GetThresholdCount() override { return thresholdCount; }
  int32_t GetThresholdInterval() override { return thresholdInterval; }
  int32_t GetNotMode() override { return notMode; }
  IFilterDefinition* GetFilterDefinition() override { return &filter; }
  RuleActions* GetActions() override { return &actions; }
  int32_t GetThresholdCounting() override { return thresholdCounting; }
  bool KeepsHeldRows() override { return keepHeldRows; }
  const char16_t* GetThresholdKeyFields() override { return thresholdKeyFields.c_str(); }
  int32_t GetThresholdMaxKeys() override { return thresholdMaxKeys; }
  int32_t GetSuppressInterval() override { return suppressInterval; }
  const char16_t* GetSuppressKeyFields() override { return suppressKeyFields.c_str(); }
  int32_t GetSuppressMaxKeys() override { return suppressMaxKeys; }
};

// Fields taken from a row's text: a pattern whose named groups are fields.
struct Extractor {
  int32_t kind = kProcessorKindSyslog;
  std::u16string field = u"MESSAGE";
  std::u16string pattern;
  std::vector<std::u16string> groups;  // the fields it gives
};

// The settings of one listed computer, or of every computer the file does not list.
struct ComputerSettings {
  std::u16string name;
  bool enabled = true;
  bool acceptSyslog = true;
  bool acceptW3c = true;
  bool archiveAllSyslog = false;
  bool archiveAllW3c = false;
  std::u16string notString;
  std::vector<Rule*> syslogRules;  // in the order they are tried
  std::vector<Rule*> w3cRules;
  std::vector<const Extractor*> syslogExtractors;  // in the order they run
  std::vector<const Extractor*> w3cExtractors;

  const std::vector<Rule*>& RulesFor(int32_t kind) const {
    return kind == kProcessorKindSyslog ? syslogRules : w3cRules;
  }
  const std::vector<const Extractor*>& ExtractorsFor(int32_t kind) const {
    return kind == kProcessorKindSyslog ? syslogExtractors : w3cExtractors;
  }
  bool Accepts(int32_t kind) const { return kind == kProcessorKindSyslog ? acceptSyslog : acceptW3c; }
  bool ArchivesAll(int32_t kind) const {
    return kind == kProcessorKindSyslog ? archiveAllSyslog : archiveAllW3c;
  }
};

// The general settings.
struct General {
  std::u16string logDirectory = u".";
  bool debugLogging = false;
  std::u16string databaseUrl = u"sqlite:archive.db";
  CommandLimits commandLimits = kTotalCommandLimits;
  bool commandErrorsLogged = true;  // false: a command's standard error is the null device
  int32_t maxComputers = IRulesSettings::kDefaultMaxComputers;
  int32_t computerIdleSeconds = IRulesSettings::kDefaultComputerIdleSeconds;
};

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::u16string_view text) const { return std::hash<std::u16string_view>{}(text); }
};

struct Snapshot {
  std::string file;  // the file it was read from, as given
  General general;
  std::vector<std::unique_ptr<Rule>> rules;  // file order
  std::vector<std::unique_ptr<Extractor>> extractors;  // file order
  std::vector<std::unique_ptr<ComputerSettings>> computers;  // file order
  ComputerSettings unlisted;  // the defaults, for every computer not listed
  // Exact source texts (a computer's own name included) to their computer.
  std::unordered_map<std::u16string, const ComputerSettings*, TextHash, std::equal_to<>> bySource;
  std::unordered_map<std::u16string, const ComputerSettings*, TextHash, std::equal_to<>> byName;
  // Address ranges, most specific first; among equal prefixes, file order.
  struct RangeEntry {
    AddressRange range;
    const ComputerSettings* computer;
  };
  std::vector<RangeEntry> ranges;
  ConsoleSettings console;
  ServiceSettings service;
  bool hasUnknownSourceComputer = false;
  std::u16string unknownSourceComputer;
  DeliverySettings delivery;  // recipients and channels

  // The settings of `computer`, listed or not.
  const ComputerSettings& Find(std::u16string_view computer) const;
  // The computer name that `source` stands for: an exact source text, then
  // the most specific address range holding it, then the computer of unknown
  // sources; the empty text when none applies.
  const char16_t* Resolve(std::u16string_view source) const;
};

}  // namespace lp::settings
