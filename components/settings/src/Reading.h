// One reading of a configuration file: the typed readers, the snapshot the
// sections fill, and what the sections share while they are read (the rules
// and rule sets by name).
//
// Each section of the file has its own file here and one function, declared
// below, that reads it from the top-level mapping; ConfigReader.cpp lists the
// sections in the order they are read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Snapshot.h"
#include "YamlReader.h"

namespace lp::settings {

// A reference to a rule or a rule set, as a computer or a rule set lists it.
struct Reference {
  std::string name;
  Spot place;
};

class Reading : public YamlReader {
 public:
  Reading(std::string_view text, std::string file, std::string baseDirectory)
      : YamlReader(text, std::move(file)), base(std::move(baseDirectory)) {}

  // `path` resolved against the directory of the file, as the snapshot keeps paths.
  std::u16string Resolved(const std::string& path) const;

  const std::string base;
  std::shared_ptr<Snapshot> snapshot = std::make_shared<Snapshot>();

  // Rules and rule sets share one space of names.
  struct NameEntry {
    Rule* rule = nullptr;  // a rule, or null for a rule set
    size_t set = 0;        // index into sets when a rule set
    Spot place;
  };
  std::unordered_map<std::string, NameEntry> names;
  struct RuleSet {
    std::string name;
    Value value;
    enum class State { kUnread, kReading, kDone, kBroken } state = State::kUnread;
    std::vector<Rule*> rules;
    std::vector<const Extractor*> extractors;  // its own and its sets', each once
  };
  std::vector<RuleSet> sets;

  // Every user and group a rule's alert names, for the recipients section to check.
  struct RecipientName {
    bool group = false;
    std::string name;
    Spot place;
  };
  std::vector<RecipientName> recipientNames;
  // Every webhook channel a user names, for the delivery section to check.
  std::vector<std::pair<std::string, Spot>> webhookNames;
  // A field a rule names (in its filter, `by` or a template), for the check
  // that some row of the rule's kind has it.
  struct FieldUse {
    const Rule* rule;
    std::string name;
    Spot place;
    std::string what;  // "filter", "threshold by", ...
  };
  std::vector<FieldUse> fieldUses;
};

// The sections, each reading its keys of the top-level mapping (and doing
// nothing when the file leaves them out).
void ReadGeneralSection(Reading& reading, const Fields& top);        // GeneralSection.cpp
void ReadCommandsSection(Reading& reading, const Fields& top);       // CommandsSection.cpp
void ReadRulesSection(Reading& reading, const Fields& top);          // RuleSection.cpp
void ReadRuleSetsSection(Reading& reading, const Fields& top);       // RuleSetSection.cpp
void ReadComputersSection(Reading& reading, const Fields& top);      // ComputerSection.cpp
void ReadUnknownSourceSection(Reading& reading, const Fields& top);  // ComputerSection.cpp
void ReadConsoleSection(Reading& reading, const Fields& top);        // ConsoleSection.cpp
void ReadRecipientsSection(Reading& reading, const Fields& top);     // RecipientSection.cpp
void ReadDeliverySection(Reading& reading, const Fields& top);       // DeliverySection.cpp
void ReadServiceSections(Reading& reading, const Fields& top);       // ServiceSection.cpp
// Parts of the service sections (KafkaSection.cpp).
void ReadKafkaInput(Reading& reading, const Field& field, ServiceSettings& service);
void ReadOutputsSection(Reading& reading, const Field& outputs, ServiceSettings& service);
void CheckFieldsSection(Reading& reading, const Fields& top);        // FieldCheck.cpp

// The `extract` value of a computer, the defaults or a rule set: one
// extractor or a list of them, each entered into the snapshot.
std::optional<std::vector<const Extractor*>> ReadExtractors(Reading& reading, const Value& value);  // Extractors.cpp

// The rules that `references` name, rule sets expanded, each rule once in
// the order first named; nothing (the mistakes reported) when any is unknown.
// The extractors of the rule sets named are added to `extractors`, each once.
std::optional<std::vector<Rule*>> ExpandRules(Reading& reading, const std::vector<Reference>& references,
                                              std::vector<const Extractor*>* extractors = nullptr);

// Adds each of `more` to `into` unless it is there already.
void AddExtractors(std::vector<const Extractor*>& into, const std::vector<const Extractor*>& more);

// Whether `name` has the shape of a field name: an upper-case letter, then
// upper-case letters, digits and "_".
bool IsFieldName(std::string_view name);  // FieldCheck.cpp
// The names of the columns every row of `kind` has (docs/rows.md).
std::vector<std::string> ColumnNamesOf(int32_t kind);  // FieldCheck.cpp

}  // namespace lp::settings
