// The `computers` and `defaults` sections (each computer's sources, what it
// accepts and archives, its weekly schedule and its rules) and
// `unknown_source_computer`.
#include <algorithm>
#include <map>
#include <set>

#include "Reading.h"
#include "logicprocessor/settings/Schedule.h"
#include "logicprocessor/common/Utf.h"

namespace lp::settings {
namespace {

// Rules listed for all computers together, after rule sets are expanded.
constexpr size_t kMaxExpandedRules = 10'000'000;

// What a computer entry or the defaults say; nothing where they are silent.
struct ComputerFields {
  std::optional<bool> enabled;
  std::optional<std::pair<bool, bool>> accept;      // syslog, w3c
  std::optional<std::pair<bool, bool>> archiveAll;  // syslog, w3c
  std::optional<std::u16string> notString;
  // A list that is present but empty still replaces the defaults' rules, because Finish tests
  // presence and not size.
  std::optional<std::vector<Rule*>> rules;
  std::vector<const Extractor*> setExtractors;  // of the rule sets `rules` names
  std::optional<std::vector<const Extractor*>> extractors;  // `extract`
};

// One pass over the defaults and the computers; the state is what is claimed
// so far, for the messages about clashes.
class ComputerReader {
 public:
  // Keeps references only, so the Reading and its snapshot must outlive the reader.
  explicit ComputerReader(Reading& reading) : r_(reading), snapshot_(*reading.snapshot) {}
  void Read(const Fields& top);

 private:
  ComputerFields ReadComputerFields(const Fields& fields);
  std::optional<std::pair<bool, bool>> ReadKinds(const Value& value, std::string_view what);
  std::optional<std::u16string> ReadSchedule(const Value& value);
  void ReadComputers(const Value& value);
  void AddSource(const std::string& source, Spot place, const ComputerSettings* computer,
                 std::set<std::string>& ownSources);
  void AddRange(const AddressRange& range, const std::string& text, Spot place, const ComputerSettings* computer);
  void Finish(ComputerSettings& computer, const ComputerFields& own, const ComputerFields& defaults);
  void CheckSchedule(const ComputerSettings& computer, bool hasSchedule, Spot place, bool listed);

  Reading& r_;
  Snapshot& snapshot_;
  // Running total over the listed computers and the unlisted defaults; a rule shared by several
  // computers counts once for each of them.
  size_t expandedRules_ = 0;
  // Computer names already listed, with the place of their entry.
  std::unordered_map<std::string, Spot> computerNames_;
  // Exact sources and ranges already claimed, for the messages about clashes.
  std::unordered_map<std::string, std::pair<const ComputerSettings*, Spot>> sourceOwners_;
  // Ranges (and single addresses) already claimed: where, as written, by whom.
  struct RangeOwner {
    Spot place;
    std::string text;
    const ComputerSettings* computer;
  };
  std::map<AddressRange, RangeOwner> rangeOwners_;
  // Listed computers, their fields waiting for the defaults.
  struct ComputerEntry {
    ComputerSettings* computer;
    Fields fields;
    Spot namePlace;
  };
  std::vector<ComputerEntry> computerEntries_;
  // The pointers stay good while snapshot_.computers grows, since that vector holds unique_ptrs
  // and moves only those, not the settings they own.
  std::vector<std::pair<ComputerSettings*, ComputerFields>> pendingComputers_;
  struct ScheduleCheck {
    ComputerSettings* computer;
    Spot place;
    bool hasOwnSchedule;
  };
  // Checked only after Finish has run for the computers, because the rule lists that CheckSchedule
  // looks at are filled there.
  std::vector<ScheduleCheck> scheduleChecks_;
};

// Works in stages: the defaults, the computers' own fields, Finish to merge the two, and last the
// schedule checks on the merged rules. Finish must come before CheckSchedule, which would
// otherwise see empty rule lists.
void ComputerReader::Read(const Fields& top) {
  ComputerFields defaults;
  Spot defaultsPlace{0};
  if (auto* field = top.Find("defaults")) {
    constexpr std::string_view kKeys[] = {"enabled", "accept", "archive_all", "schedule", "rules", "extract"};
    defaultsPlace = field->keyPlace;
    if (auto fields = r_.ReadMap(field->value, "defaults", kKeys)) defaults = ReadComputerFields(*fields);
  }
  if (auto* computers = top.Find("computers")) ReadComputers(computers->value);
  // The defaults are read before the computers, but the computers need
  // them: ReadComputers stored each entry's own fields for this pass.
  for (auto& [computer, own] : pendingComputers_) Finish(*computer, own, defaults);
  // With no fields of its own, the unlisted computer takes each value from the defaults or from
  // the fallbacks in Finish.
  Finish(snapshot_.unlisted, ComputerFields{}, defaults);
  for (auto& [computer, place, hasOwnSchedule] : scheduleChecks_) {
    CheckSchedule(*computer, hasOwnSchedule || defaults.notString.has_value(), place, true);
  }
  CheckSchedule(snapshot_.unlisted, defaults.notString.has_value(), defaultsPlace, false);
}

// Gives the pair (syslog, w3c) from a boolean for both or from the words naming those that are on.
// For example, true gives {true, true}, and the single word w3c gives {false, true}: a kind left
// out is off, not inherited.
std::optional<std::pair<bool, bool>> ComputerReader::ReadKinds(const Value& value, std::string_view what) {
  // A quoted scalar carries the tag "!", so "true" in quotes is not taken as a boolean; it goes on
  // to the word check and is reported there.
  if (value.node.IsScalar() && value.node.Tag() != "!") {
    const std::string& text = value.node.Scalar();
    if (text == "true" || text == "True" || text == "TRUE") return std::pair{true, true};
    if (text == "false" || text == "False" || text == "FALSE") return std::pair{false, false};
  }
  auto texts = r_.ReadTexts(value, what);
  if (!texts) return std::nullopt;
  std::pair<bool, bool> kinds{false, false};
  // A wrong word only clears this flag, so that the words after it are still checked and reported
  // in the same pass.
  bool ok = true;
  for (const auto& [text, place] : *texts) {
    std::string lower = AsciiLower(text);
    if (lower == "syslog") {
      kinds.first = true;
    } else if (lower == "w3c") {
      kinds.second = true;
    } else {
      r_.Error(place, std::string(what) + ": expected syslog or w3c (or true or false for both), found " +
                       Quote(text));
      ok = false;
    }
  }
  if (!ok) return std::nullopt;
  return kinds;
}

// Both accepted forms, a scalar NOT string and a mapping of days to hours, end in FormatNotString,
// so the settings hold one spelling whichever was written. Nothing is returned if any part is
// wrong.
std::optional<std::u16string> ComputerReader::ReadSchedule(const Value& value) {
  r_.Touch();
  std::string error;
  if (value.node.IsScalar()) {
    auto masks = ParseNotString(value.node.Scalar(), error);
    if (!masks) {
      r_.Error(value.place, "schedule: " + error +
                             " (or write the schedule as a mapping of days to hours, such as mon-fri: 08-18)");
      return std::nullopt;
    }
    // Parsing and formatting again evens out the spelling: a day string written "00FF00," comes
    // out as "ff00,".
    return FormatNotString(*masks);
  }
  if (!value.node.IsMap()) {
    r_.Error(value.place, "schedule: expected a mapping of days to hours (such as mon-fri: 08-18) or a "
                       "NOT string, found " + YamlReader::Describe(value.node));
    return std::nullopt;
  }
  // Days that no key names keep mask 0. A mapping with only mon-fri: 08-18 sets bits 8 to 17,
  // giving "3ff00,3ff00,3ff00,3ff00,3ff00,0,0,".
  WeekMasks masks{};
  bool ok = true;
  for (auto it = value.node.begin(); it != value.node.end(); ++it) {
    r_.Touch();
    Value key{it->first, r_.SpotOf(it->first, value.place)};
    Value hours{it->second, r_.SpotOf(it->second, key.place)};
    std::optional<uint8_t> days;
    if (auto text = r_.ReadText(key, "schedule days")) {
      days = ParseDays(*text, error);
      if (!days) r_.Error(key.place, "schedule: " + error);
    }
    uint32_t mask = 0;
    bool hoursOk = true;
    // The hours may be a list, whose items are joined with OR, or a single text. One bad item
    // spoils the entry, but the remaining items are still read for their errors.
    if (hours.node.IsSequence()) {
      for (const auto& item : r_.ReadList(hours, "schedule hours")) {
        auto text = r_.ReadText(item, "schedule hours");
        std::optional<uint32_t> part;
        if (text) part = ParseHours(*text, error);
        if (text && !part) r_.Error(item.place, "schedule: " + error);
        if (part) mask |= *part; else hoursOk = false;
      }
    } else if (auto text = r_.ReadText(hours, "schedule hours")) {
      auto part = ParseHours(*text, error);
      if (part) {
        mask = *part;
      } else {
        r_.Error(hours.place, "schedule: " + error);
        hoursOk = false;
      }
    } else {
      hoursOk = false;
    }
    // Goes on to the next entry instead of returning, so that mistakes in later days are found
    // too.
    if (!days || !hoursOk) {
      ok = false;
      continue;
    }
    for (int d = 0; d < 7; ++d) {
      // OR and not assignment, so a day named by several keys gets all their hours: mon-fri: 08-10
      // with mon: 12-13 gives Monday 0x300 | 0x1000 = 0x1300.
      if (*days & (1u << d)) masks[d] |= mask;
    }
  }
  if (!ok) return std::nullopt;
  return FormatNotString(masks);
}

// Serves the defaults and each computer alike. It applies no fallback, so that Finish can still
// tell a silent field from one that was set.
ComputerFields ComputerReader::ReadComputerFields(const Fields& fields) {
  ComputerFields out;
  if (auto* field = fields.Find("enabled")) out.enabled = r_.ReadBool(field->value, "enabled");
  if (auto* field = fields.Find("accept")) out.accept = ReadKinds(field->value, "accept");
  if (auto* field = fields.Find("archive_all")) out.archiveAll = ReadKinds(field->value, "archive_all");
  if (auto* field = fields.Find("schedule")) out.notString = ReadSchedule(field->value);
  if (auto* field = fields.Find("rules")) {
    if (auto texts = r_.ReadTexts(field->value, "rules")) {
      std::vector<Reference> references;
      // Each name keeps its place in the file, so that ExpandRules has it at hand for every
      // reference.
      for (auto& [text, place] : *texts) references.push_back(Reference{std::move(text), place});
      out.rules = ExpandRules(r_, references, &out.setExtractors);
    }
  }
  if (auto* field = fields.Find("extract")) out.extractors = ReadExtractors(r_, field->value);
  return out;
}

// Makes two passes over the computers. The first creates each computer and claims its name; the
// second reads sources and the other fields, and leaves the merging with the defaults to Read.
void ComputerReader::ReadComputers(const Value& value) {
  auto items = r_.ReadList(value, "computers");
  // Names first, so that a source that is another computer's name is a clash
  // whichever comes first in the file.
  std::vector<std::optional<Fields>> entries;
  constexpr std::string_view kKeys[] = {"name",        "description", "sources",  "enabled", "accept",
                                        "archive_all", "schedule",    "rules",    "extract"};
  for (const auto& item : items) {
    auto fields = r_.ReadMap(item, "a computer", kKeys);
    if (!fields) continue;
    const Field* nameField = fields->Find("name");
    if (!nameField) {
      r_.Error(item.place, "a computer needs a 'name'");
      continue;
    }
    auto name = r_.ReadName(nameField->value, "name");
    if (!name) continue;
    // try_emplace leaves the first entry untouched, so the message below can point to the line
    // where the name was first listed.
    auto [it, added] = computerNames_.try_emplace(*name, nameField->value.place);
    if (!added) {
      r_.Error(nameField->value.place, "a computer named " + Quote(*name) + " is already listed at line " +
                                        std::to_string(r_.LineOf(it->second)));
      continue;
    }
    auto computer = std::make_unique<ComputerSettings>();
    computer->name = lp::text::ToUtf16(*name);
    snapshot_.byName.emplace(computer->name, computer.get());
    // A computer's name also counts as one of its sources, without being listed under them.
    snapshot_.bySource.emplace(computer->name, computer.get());
    sourceOwners_.emplace(*name, std::pair{computer.get(), nameField->value.place});
    // A name that is itself an address claims its one-address range now, before any source is
    // read, so a source of another computer that spells the same address differently is still a
    // clash.
    if (auto address = ParseAddress(computer->name)) {
      AddRange(AddressRange::Single(*address), *name, nameField->value.place, computer.get());
    }
    computerEntries_.push_back({computer.get(), std::move(*fields), nameField->value.place});
    snapshot_.computers.push_back(std::move(computer));
  }
  for (auto& entry : computerEntries_) {
    ComputerSettings* computer = entry.computer;
    std::set<std::string> ownSources;
    if (auto* field = entry.fields.Find("sources")) {
      if (auto texts = r_.ReadTexts(field->value, "sources")) {
        for (const auto& [text, place] : *texts) AddSource(text, place, computer, ownSources);
      }
    }
    // Read only for its checks; the text is not kept.
    if (auto* field = entry.fields.Find("description")) r_.ReadText(field->value, "description");
    ComputerFields own = ReadComputerFields(entry.fields);
    // Must come before the next line, which moves `own` away.
    scheduleChecks_.push_back({computer, entry.namePlace, own.notString.has_value()});
    pendingComputers_.emplace_back(computer, std::move(own));
  }
  // Longest prefix first, so a scan from the front meets the narrowest range first. Prefixes count
  // over 128 bits: an IPv4 /24 is 96 + 24 = 120 and stands before a /8, which is 104.
  std::stable_sort(snapshot_.ranges.begin(), snapshot_.ranges.end(),
                   [](const Snapshot::RangeEntry& a, const Snapshot::RangeEntry& b) {
                     return a.range.PrefixBits() > b.range.PrefixBits();
                   });
}

// Claims one source for `computer`. A text with "/" is a range and goes to AddRange alone; any
// other text is claimed as written, and as a one-address range too when it parses as an address. A
// refused source is reported and skipped.
void ComputerReader::AddSource(const std::string& source, Spot place, const ComputerSettings* computer,
                       std::set<std::string>& ownSources) {
  std::string computerName = lp::text::ToUtf8(computer->name);
  if (source.empty() || HasControl(source)) {
    r_.Error(place, "sources: expected a host name, an address or an address range");
    return;
  }
  // Compares the spelling as written; the same address in two spellings passes here and is caught
  // by AddRange.
  if (!ownSources.insert(source).second) {
    r_.Error(place, "sources: " + Quote(source) + " is listed twice for computer " + Quote(computerName));
    return;
  }
  std::u16string text = lp::text::ToUtf16(source);
  std::optional<AddressRange> range;
  if (source.find('/') != std::string::npos) {
    std::string error;
    range = AddressRange::Parse(text, error);
    if (!range) {
      r_.Error(place, "sources: " + error);
      return;
    }
  } else {
    auto [it, added] = sourceOwners_.try_emplace(source, std::pair{computer, place});
    if (!added) {
      // No range is added here: ReadComputers already claimed it if the name is an address, and a
      // second claim would be reported as a clash.
      if (it->second.first == computer) return;  // the computer's own name
      r_.Error(place, "sources: " + Quote(source) + " already stands for computer " +
                       Quote(lp::text::ToUtf8(it->second.first->name)) + " (line " +
                       std::to_string(r_.LineOf(it->second.second)) + ")");
      return;
    }
    snapshot_.bySource.emplace(text, computer);
    // An address also matches when an event spells it another way.
    if (auto address = ParseAddress(text)) range = AddressRange::Single(*address);
  }
  if (range) AddRange(*range, source, place, computer);
}

void ComputerReader::AddRange(const AddressRange& range, const std::string& text, Spot place,
                      const ComputerSettings* computer) {
  auto [it, added] = rangeOwners_.try_emplace(range, RangeOwner{place, text, computer});
  if (!added) {
    const RangeOwner& owner = it->second;
    r_.Error(place, Quote(text) + " is the same range or address as " + Quote(owner.text) +
                     " of computer " + Quote(lp::text::ToUtf8(owner.computer->name)) + " (line " +
                     std::to_string(r_.LineOf(owner.place)) + ")");
    return;
  }
  snapshot_.ranges.push_back({range, computer});
}

// Merges field by field: the computer's own value, else the defaults', else a built-in one. Call
// it once per computer, since it appends to the extractor and rule lists.
void ComputerReader::Finish(ComputerSettings& computer, const ComputerFields& own, const ComputerFields& defaults) {
  computer.enabled = own.enabled.value_or(defaults.enabled.value_or(true));
  // The pair is taken whole: a computer with accept: w3c under defaults with accept: syslog takes
  // W3C only, not both.
  auto accept = own.accept ? own.accept : defaults.accept;
  computer.acceptSyslog = accept ? accept->first : true;
  computer.acceptW3c = accept ? accept->second : true;
  auto archiveAll = own.archiveAll ? own.archiveAll : defaults.archiveAll;
  computer.archiveAllSyslog = archiveAll ? archiveAll->first : false;
  computer.archiveAllW3c = archiveAll ? archiveAll->second : false;
  // With no schedule anywhere the week has no hour set, "0,0,0,0,0,0,0,"; CheckSchedule then
  // refuses rules that depend on it.
  computer.notString = own.notString ? *own.notString
                       : defaults.notString ? *defaults.notString
                                            : FormatNotString(WeekMasks{});
  std::vector<const Extractor*> extractors =
      own.extractors ? *own.extractors : defaults.extractors.value_or(std::vector<const Extractor*>{});
  // The rule sets' extractors follow the rules: a computer with its own `rules` gets those of its
  // own sets, even when its `extract` list comes from the defaults.
  AddExtractors(extractors, own.rules ? own.setExtractors : defaults.setExtractors);
  for (const Extractor* extractor : extractors) {
    (extractor->kind == kProcessorKindSyslog ? computer.syslogExtractors : computer.w3cExtractors)
        .push_back(extractor);
  }
  const auto& rules = own.rules ? own.rules : defaults.rules;
  if (!rules) return;
  expandedRules_ += rules->size();
  // Tested before the rules are appended, so the lists never grow past the limit. Exactly
  // 10,000,000 is still accepted, for instance 10,000 computers with 1,000 rules each.
  if (expandedRules_ > kMaxExpandedRules) {
    r_.Error(Spot{0}, "the computers list more than " + std::to_string(kMaxExpandedRules) +
                           " rules together, counting every rule of their rule sets");
    // Leaves Read altogether: the remaining computers are not finished and no schedule is checked.
    throw StopReading{};
  }
  for (Rule* rule : *rules) {
    (rule->kind == kProcessorKindSyslog ? computer.syslogRules : computer.w3cRules).push_back(rule);
  }
}

// Reports a rule bound to the weekly schedule when neither the computer nor the defaults give one.
// `place` is the computer's name, or the defaults key for unlisted computers.
void ComputerReader::CheckSchedule(const ComputerSettings& computer, bool hasSchedule, Spot place, bool listed) {
  if (hasSchedule) return;
  for (const auto* rules : {&computer.syslogRules, &computer.w3cRules}) {
    for (const Rule* rule : *rules) {
      if (rule->notMode == kNotModeAlways) continue;
      std::string mode = rule->notMode == kNotModeInSchedule ? "in" : "outside";
      std::string ruleName = Quote(lp::text::ToUtf8(rule->name));
      if (listed) {
        r_.Error(place, "computer " + Quote(lp::text::ToUtf8(computer.name)) + " has no weekly schedule, but rule " +
                         ruleName + " is tried only " + mode +
                         " it; give the computer (or the defaults) a 'schedule'");
      } else {
        r_.Error(place, "computers that are not listed have no weekly schedule, but rule " + ruleName +
                         " is tried only " + mode + " it; give the defaults a 'schedule'");
      }
      // One message per computer is enough, as a single schedule settles all its rules.
      return;
    }
  }
}

}  // namespace

// The reader and its record of claims last for this call only; the results stay in the snapshot.
void ReadComputersSection(Reading& reading, const Fields& top) { ComputerReader(reading).Read(top); }

void ReadUnknownSourceSection(Reading& r, const Fields& top) {
  const Field* field = top.Find("unknown_source_computer");
  if (!field) return;
  if (auto name = r.ReadName(field->value, "unknown_source_computer")) {
    // Set only when the name could be read, so the flag and the name change together.
    r.snapshot->hasUnknownSourceComputer = true;
    r.snapshot->unknownSourceComputer = lp::text::ToUtf16(*name);
  }
}

}  // namespace lp::settings
