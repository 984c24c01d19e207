// The check that every field a rule names (in its filter or its `by` lists)
// is one that the rows it judges have: a column of its kind's rows
// (docs/rows.md), or a field that an extractor of each computer using it
// gives. A misspelt field would otherwise make a rule that never fires.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "Reading.h"
#include "Suggestion.h"
#include "logicprocessor/common/Utf.h"
#include "logicprocessor/rowset/Columns.h"

namespace lp::settings {
namespace {

const char* KindName(int32_t kind) { return kind == kProcessorKindSyslog ? "syslog" : "W3C"; }

bool Gives(const std::vector<const Extractor*>& extractors, const std::u16string& name) {
  return std::any_of(extractors.begin(), extractors.end(), [&](const Extractor* extractor) {
    return std::find(extractor->groups.begin(), extractor->groups.end(), name) != extractor->groups.end();
  });
}

// Every field of the rows of `kind`: the columns, then what any extractor gives.
std::vector<std::string> KnownFields(const Snapshot& snapshot, int32_t kind) {
  std::vector<std::string> known = ColumnNamesOf(kind);
  // Two extractors may give the same group, so a name can occur twice here. The list only feeds
  // the suggestion in an error message.
  for (const auto& extractor : snapshot.extractors) {
    if (extractor->kind != kind) continue;
    for (const auto& group : extractor->groups) known.push_back(lp::text::ToUtf8(group));
  }
  return known;
}

// Works in two steps: Check picks out the uses that no built-in column answers, and only for their
// rules does PlaceRules look up the computers. CheckUse then judges each use, first against all
// extractors and then against those of each computer using the rule.
class FieldChecker {
 public:
  explicit FieldChecker(Reading& reading) : r_(reading), snapshot_(*reading.snapshot) {}

  void Check() {
    // These point into `fieldUses`, so nothing may be added to that list while the check runs.
    std::vector<const Reading::FieldUse*> open;
    for (const Reading::FieldUse& use : r_.fieldUses) {
      const std::vector<std::string> columns = ColumnNamesOf(use.rule->kind);
      if (std::find(columns.begin(), columns.end(), use.name) == columns.end()) open.push_back(&use);
    }
    // When each field named is a column there is no need to go through the computers at all.
    if (open.empty()) return;
    // This has to be filled before PlaceRules, which ignores rules that are not in it.
    for (const Reading::FieldUse* use : open) rulesToPlace_.insert(use->rule);
    PlaceRules();
    for (const Reading::FieldUse* use : open) CheckUse(*use);
  }

 private:
  // Which computers use each rule that names a field beyond the columns.
  void PlaceRules() {
    auto place = [&](const ComputerSettings& computer) {
      for (int32_t kind : {kProcessorKindSyslog, kProcessorKindW3c}) {
        for (const Rule* rule : computer.RulesFor(kind)) {
          if (rulesToPlace_.count(rule) != 0) users_[rule].push_back(&computer);
        }
      }
    };
    for (const auto& computer : snapshot_.computers) place(*computer);
    // The settings for computers that are not listed count as one more user of their rules.
    place(snapshot_.unlisted);
  }

  void CheckUse(const Reading::FieldUse& use) {
    const std::u16string name = lp::text::ToUtf16(use.name);
    const int32_t kind = use.rule->kind;
    bool anywhere = false;
    // This asks whether any extractor of the rule's kind gives the field, whoever has it. If none
    // does, the name is probably misspelt, and the message offers a similar one instead of naming
    // a computer.
    for (const auto& extractor : snapshot_.extractors) {
      if (extractor->kind == kind && Gives({extractor.get()}, name)) anywhere = true;
    }
    if (!anywhere) {
      r_.Error(use.place, use.what + ": no field " + Quote(use.name) + " in " + KindName(kind) +
                              " rows, and no extractor gives it" + Suggestion(use.name, KnownFields(snapshot_, kind)));
      return;
    }
    auto users = users_.find(use.rule);
    // A rule that no computer uses has nobody who could lack the extractor, so the field being
    // given somewhere is enough.
    if (users == users_.end()) return;
    size_t lacking = 0;
    const ComputerSettings* first = nullptr;
    // One message covers all computers that lack the field: the first is named and the others are
    // counted. If web1, web2 and web3 lack it, `lacking` ends at 3 and the message says computer
    // web1 "(and 2 more)".
    for (const ComputerSettings* computer : users->second) {
      if (Gives(computer->ExtractorsFor(kind), name)) continue;
      if (++lacking == 1) first = computer;
    }
    if (first == nullptr) return;
    // The entry is recognised by its address, which works because PlaceRules stored a pointer to
    // this very member of the snapshot.
    const std::string who = first == &snapshot_.unlisted ? std::string("the computers that are not listed")
                                                         : "computer " + Quote(lp::text::ToUtf8(first->name));
    r_.Error(use.place, use.what + ": field " + Quote(use.name) + " comes from an extractor that " + who +
                            (lacking > 1 ? " (and " + std::to_string(lacking - 1) + " more)" : std::string()) +
                            " using rule " + Quote(lp::text::ToUtf8(use.rule->name)) +
                            " does not have; give it the extractor with 'extract'");
  }

  Reading& r_;
  const Snapshot& snapshot_;
  // The rules with at least one field beyond the columns.
  std::unordered_set<const Rule*> rulesToPlace_;
  // Filled by PlaceRules; a rule without an entry here is used by no computer.
  std::unordered_map<const Rule*, std::vector<const ComputerSettings*>> users_;
};

}  // namespace

bool IsFieldName(std::string_view name) {
  // The test for an empty name must come first, since `name[0]` is read right after it. SRC_IP
  // passes, while _IP and 9A fail on their first character.
  if (name.empty() || name[0] < 'A' || name[0] > 'Z') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

std::vector<std::string> ColumnNamesOf(int32_t kind) {
  const auto& columns = kind == kProcessorKindSyslog ? lp::rowset::SyslogColumns() : lp::rowset::W3cColumns();
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const auto& column : columns) names.push_back(lp::text::ToUtf8(column.name));
  return names;
}

// Reads no key of its own, hence the unnamed parameter. It judges what other sections left in the
// reading, so the rules, extractors and computers must all have been read before it is called.
void CheckFieldsSection(Reading& reading, const Fields&) { FieldChecker(reading).Check(); }

}  // namespace lp::settings
