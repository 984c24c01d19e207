#include "ConfigReader.h"

#include <utf8cpp/utf8.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "Schedule.h"
#include "SourceText.h"
#include "logicprocessor/common/Utf.h"
#include "logicprocessor/filter/FilterCheck.h"

namespace lp::settings {
namespace {

// Bounds that keep a hostile or broken file from costing without limit.
constexpr size_t kMaxFileBytes = 16u << 20;
// Values read (aliases count every time they are used).
constexpr size_t kMaxValues = 1'000'000;
constexpr size_t kMaxErrors = 500;
// Rules listed for all computers together, after rule sets are expanded.
constexpr size_t kMaxExpandedRules = 10'000'000;
constexpr size_t kMaxRuleSetDepth = 64;
constexpr size_t kMaxNameLength = 255;

constexpr int32_t kMinAlertLevel = 1;
constexpr int32_t kMaxAlertLevel = 5;
constexpr int64_t kMaxThresholdCount = 100'000;
constexpr int64_t kMaxThresholdInterval = 30 * 24 * 3600;

// Thrown to stop reading once a bound is passed; the error is already recorded.
struct StopReading {};

std::string Quote(std::string_view text) {
  constexpr size_t kShown = 60;
  std::string out = "'";
  out.append(text.substr(0, kShown));
  if (text.size() > kShown) out.append("...");
  out.push_back('\'');
  return out;
}

// Levenshtein distance, for suggesting the key or name that was meant.
size_t Distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Suggestions are looked for among this many names at most, so that a file
// of many names and many mistakes stays cheap to check.
constexpr size_t kMaxSuggestionCandidates = 2000;

template <typename Names>
std::string Suggestion(std::string_view given, const Names& names) {
  std::string best;
  size_t bestDistance = 3;  // suggest only what is at most two edits away
  if (given.size() > 64 || std::size(names) > kMaxSuggestionCandidates) return "";
  for (const auto& name : names) {
    std::string_view candidate(name);
    if (candidate.size() > 64 || candidate.size() + 2 < given.size() || given.size() + 2 < candidate.size()) {
      continue;
    }
    size_t d = Distance(given, candidate);
    if (d < bestDistance) {
      bestDistance = d;
      best = std::string(candidate);
    }
  }
  return best.empty() ? "" : "; did you mean " + Quote(best) + "?";
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

size_t CharacterCount(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  }));
}

// A value in the file with the place to report about it.
// A place in the file as a byte offset; turned into a line and a column only
// when a mistake is reported there.
struct Spot {
  size_t offset = 0;
};

struct Value {
  YAML::Node node;
  Spot place;
};

// One key of a mapping.
struct Field {
  std::string key;
  Spot keyPlace;
  Value value;
};

class Fields {
 public:
  explicit Fields(std::vector<Field> fields) : fields_(std::move(fields)) {}
  const Field* Find(std::string_view key) const {
    for (const auto& field : fields_) {
      if (field.key == key) return &field;
    }
    return nullptr;
  }

 private:
  std::vector<Field> fields_;
};

// A reference to a rule or a rule set, as a computer or a rule set lists it.
struct Reference {
  std::string name;
  Spot place;
};

// What a computer entry or the defaults say; nothing where they are silent.
struct ComputerFields {
  std::optional<bool> enabled;
  std::optional<std::pair<bool, bool>> accept;      // syslog, w3c
  std::optional<std::pair<bool, bool>> archiveAll;  // syslog, w3c
  std::optional<std::u16string> notString;
  std::optional<std::vector<Rule*>> rules;
};

class Reader {
 public:
  Reader(std::string_view text, std::string file, std::string baseDirectory)
      : source_(text), file_(std::move(file)), base_(std::move(baseDirectory)) {}

  ReadResult Read();

 private:
  // Errors.
  void Error(Spot place, std::string message);
  int LineOf(Spot spot) const { return source_.PlaceAt(spot.offset).line; }
  Spot SpotOf(const YAML::Node& node, Spot fallback) const;
  void Touch();

  // Shapes.
  static std::string Describe(const YAML::Node& node);
  std::optional<Fields> ReadMap(const Value& value, std::string_view what,
                                std::span<const std::string_view> allowed);
  std::vector<Value> ReadList(const Value& value, std::string_view what);
  std::optional<std::string> ReadText(const Value& value, std::string_view what);
  std::optional<bool> ReadBool(const Value& value, std::string_view what);
  std::optional<int64_t> ReadInteger(const Value& value, std::string_view what, int64_t min, int64_t max);
  // A list of texts, or one text standing for a list of one.
  std::optional<std::vector<std::pair<std::string, Spot>>> ReadTexts(const Value& value, std::string_view what);
  std::optional<std::string> ReadName(const Value& value, std::string_view what);

  // Sections.
  void ReadGeneral(const Value& value);
  void ReadRules(const Value& value);
  void ReadRule(const Value& value);
  void ReadActions(const Value& value, Actions& actions);
  void ReadAlert(const Value& value, std::string_view what, bool& flag, Recipients& users, Recipients& groups);
  std::optional<std::u16string> ReadRecipients(const Field* field, std::string_view what, size_t& count);
  void ReadRuleSetNames(const Value& value);
  ComputerFields ReadComputerFields(const Fields& fields);
  std::optional<std::pair<bool, bool>> ReadKinds(const Value& value, std::string_view what);
  std::optional<std::u16string> ReadSchedule(const Value& value);
  void ReadComputers(const Value& value);
  void AddSource(const std::string& source, Spot place, const ComputerSettings* computer,
                 std::set<std::string>& ownSources);
  void AddRange(const AddressRange& range, const std::string& text, Spot place, const ComputerSettings* computer);
  void CheckSchedule(const ComputerSettings& computer, bool hasSchedule, Spot place, bool listed);

  // Rules and rule sets by name.
  std::optional<std::vector<Rule*>> Expand(const std::vector<Reference>& references);
  bool ExpandInto(const Reference& reference, std::vector<Rule*>& out, std::unordered_set<Rule*>& seen,
                  size_t depth);
  const std::vector<Rule*>* ResolveSet(const std::string& name, const Reference& from, size_t depth);
  std::vector<std::string> KnownNames() const;

  void Finish(ComputerSettings& computer, const ComputerFields& own, const ComputerFields& defaults);

  SourceText source_;
  std::string file_;
  std::string base_;
  std::vector<ConfigError> errors_;
  size_t values_ = 0;
  size_t expandedRules_ = 0;
  std::shared_ptr<Snapshot> snapshot_ = std::make_shared<Snapshot>();

  struct NameEntry {
    Rule* rule = nullptr;  // a rule, or null for a rule set
    size_t set = 0;        // index into sets_ when a rule set
    Spot place;
  };
  std::unordered_map<std::string, NameEntry> names_;
  struct RuleSet {
    std::string name;
    Value value;
    enum class State { kUnread, kReading, kDone, kBroken } state = State::kUnread;
    std::vector<Rule*> rules;
  };
  std::vector<RuleSet> sets_;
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
  std::vector<std::pair<ComputerSettings*, ComputerFields>> pendingComputers_;
  struct ScheduleCheck {
    ComputerSettings* computer;
    Spot place;
    bool hasOwnSchedule;
  };
  std::vector<ScheduleCheck> scheduleChecks_;
};

// ---- errors ---------------------------------------------------------------

void Reader::Error(Spot spot, std::string message) {
  Place place = source_.PlaceAt(spot.offset);
  if (errors_.size() >= kMaxErrors) {
    errors_.push_back({file_, place.line, place.column,
                       "more than " + std::to_string(kMaxErrors) + " mistakes; the rest are not shown"});
    throw StopReading{};
  }
  errors_.push_back({file_, place.line, place.column, std::move(message)});
}

Spot Reader::SpotOf(const YAML::Node& node, Spot fallback) const {
  // A node without content has the mark of whatever token follows it, so
  // mistakes about it are reported at its key.
  if (!node.IsDefined() || node.IsNull()) return fallback;
  YAML::Mark mark = node.Mark();
  if (mark.pos < 0) return fallback;
  return Spot{static_cast<size_t>(mark.pos)};
}

void Reader::Touch() {
  if (++values_ > kMaxValues) {
    values_ = 0;  // the error below must not recurse
    Error(Spot{0}, "the configuration holds more than " + std::to_string(kMaxValues) +
                           " values (is an alias repeated too often?)");
    throw StopReading{};
  }
}

// ---- shapes ---------------------------------------------------------------

std::string Reader::Describe(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return "nothing";
  if (node.IsSequence()) return "a list";
  if (node.IsMap()) return "a mapping";
  return Quote(node.Scalar());
}

std::optional<Fields> Reader::ReadMap(const Value& value, std::string_view what,
                                      std::span<const std::string_view> allowed) {
  Touch();
  if (!value.node.IsMap()) {
    Error(value.place, std::string(what) + ": expected a mapping of keys, found " + Describe(value.node));
    return std::nullopt;
  }
  std::vector<Field> fields;
  for (auto it = value.node.begin(); it != value.node.end(); ++it) {
    Touch();
    Spot keyPlace = SpotOf(it->first, value.place);
    if (!it->first.IsScalar()) {
      Error(keyPlace, std::string(what) + ": expected a key, found " + Describe(it->first));
      continue;
    }
    const std::string& key = it->first.Scalar();
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      std::string expected;
      for (auto name : allowed) expected += (expected.empty() ? "" : ", ") + std::string(name);
      Error(keyPlace, "unknown key " + Quote(key) + " in " + std::string(what) + Suggestion(key, allowed) +
                          " (expected one of: " + expected + ")");
      continue;
    }
    auto same = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.key == key; });
    if (same != fields.end()) {
      Error(keyPlace, Quote(key) + " is given twice in " + std::string(what) + " (first at line " +
                          std::to_string(LineOf(same->keyPlace)) + ")");
      continue;
    }
    fields.push_back(Field{key, keyPlace, Value{it->second, SpotOf(it->second, keyPlace)}});
  }
  return Fields(std::move(fields));
}

std::vector<Value> Reader::ReadList(const Value& value, std::string_view what) {
  Touch();
  std::vector<Value> items;
  if (!value.node.IsSequence()) {
    Error(value.place, std::string(what) + ": expected a list, found " + Describe(value.node));
    return items;
  }
  for (const auto& item : value.node) {
    Touch();
    items.push_back(Value{item, SpotOf(item, value.place)});
  }
  return items;
}

std::optional<std::string> Reader::ReadText(const Value& value, std::string_view what) {
  Touch();
  if (!value.node.IsScalar()) {
    Error(value.place, std::string(what) + ": expected a text, found " + Describe(value.node));
    return std::nullopt;
  }
  return value.node.Scalar();
}

std::optional<bool> Reader::ReadBool(const Value& value, std::string_view what) {
  Touch();
  // A quoted "true" is a text, not a boolean.
  if (value.node.IsScalar() && value.node.Tag() != "!") {
    const std::string& text = value.node.Scalar();
    if (text == "true" || text == "True" || text == "TRUE") return true;
    if (text == "false" || text == "False" || text == "FALSE") return false;
  }
  Error(value.place, std::string(what) + ": expected true or false, found " + Describe(value.node));
  return std::nullopt;
}

std::optional<int64_t> Reader::ReadInteger(const Value& value, std::string_view what, int64_t min,
                                           int64_t max) {
  Touch();
  std::string range = std::to_string(min) + " to " + std::to_string(max);
  if (value.node.IsScalar() && value.node.Tag() != "!") {
    const std::string& text = value.node.Scalar();
    int64_t number = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (!text.empty() && end == text.data() + text.size()) {
      if (ec == std::errc() && number >= min && number <= max) return number;
      Error(value.place, std::string(what) + ": " + text + " is out of range; expected " + range);
      return std::nullopt;
    }
  }
  Error(value.place, std::string(what) + ": expected a whole number from " + range + ", found " +
                         Describe(value.node));
  return std::nullopt;
}

std::optional<std::vector<std::pair<std::string, Spot>>> Reader::ReadTexts(const Value& value,
                                                                             std::string_view what) {
  std::vector<std::pair<std::string, Spot>> texts;
  if (value.node.IsScalar()) {
    texts.emplace_back(value.node.Scalar(), value.place);
    Touch();
    return texts;
  }
  if (!value.node.IsSequence()) {
    Touch();
    Error(value.place, std::string(what) + ": expected a list of texts, found " + Describe(value.node));
    return std::nullopt;
  }
  bool ok = true;
  for (const auto& item : ReadList(value, what)) {
    if (auto text = ReadText(item, what)) {
      texts.emplace_back(std::move(*text), item.place);
    } else {
      ok = false;
    }
  }
  if (!ok) return std::nullopt;
  return texts;
}

std::optional<std::string> Reader::ReadName(const Value& value, std::string_view what) {
  auto name = ReadText(value, what);
  if (!name) return std::nullopt;
  if (name->empty()) {
    Error(value.place, std::string(what) + ": expected a name, found an empty text");
    return std::nullopt;
  }
  if (HasControl(*name)) {
    Error(value.place, std::string(what) + ": a name cannot hold control characters (tabs, line breaks)");
    return std::nullopt;
  }
  if (CharacterCount(*name) > kMaxNameLength) {
    Error(value.place, std::string(what) + ": a name is at most " + std::to_string(kMaxNameLength) +
                           " characters long");
    return std::nullopt;
  }
  return name;
}

std::u16string Resolved(const std::string& base, const std::string& path) {
  std::filesystem::path p(path);
  if (p.is_relative() && !base.empty()) p = (std::filesystem::path(base) / p).lexically_normal();
  std::string text = p.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();  // "dir/." normalises to "dir/"
  return lp::text::ToUtf16(text);
}

// ---- the whole file -------------------------------------------------------

// Where the documents of a YAML stream begin, found by parsing events only.
// YAML::LoadAll of this yaml-cpp never ends on a stream whose document begins
// with a token no node can begin with (a "," at the start of a line): it
// makes empty documents without moving on. The scan stops there instead.
struct DocumentScan {
  std::optional<size_t> secondStart;  // the second document, when there is one
  std::optional<size_t> stuckAt;      // where the parser stopped moving
};

class DocumentStarts final : public YAML::EventHandler {
 public:
  long start = -1;
  void OnDocumentStart(const YAML::Mark& mark) override { start = mark.pos; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

DocumentScan ScanDocuments(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  DocumentStarts handler;
  DocumentScan scan;
  long previous = -1;
  for (int document = 0; document < 3 && parser.HandleNextDocument(handler); ++document) {
    if (handler.start < 0) break;
    if (handler.start == previous) {
      scan.stuckAt = static_cast<size_t>(handler.start);
      break;
    }
    if (document == 1) scan.secondStart = static_cast<size_t>(handler.start);
    previous = handler.start;
  }
  return scan;
}

constexpr std::string_view kTopKeys[] = {"general",  "rules",    "rule_sets",
                                         "computers", "defaults", "unknown_source_computer"};

ReadResult Reader::Read() {
  try {
    std::string_view text = source_.Text();
    if (text.size() > kMaxFileBytes) {
      Error(Spot{0}, "the file is larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB");
      throw StopReading{};
    }
    if (auto bad = utf8::find_invalid(text.begin(), text.end()); bad != text.end()) {
      Error(Spot{static_cast<size_t>(bad - text.begin())}, "the file is not valid UTF-8 text");
      throw StopReading{};
    }
    YAML::Node document;
    std::string copy(text);
    try {
      DocumentScan scan = ScanDocuments(copy);
      if (scan.stuckAt) {
        Error(Spot{*scan.stuckAt}, "YAML syntax: unexpected " + Quote(text.substr(*scan.stuckAt, 1)) +
                                                  " where a document or a value should begin");
        throw StopReading{};
      }
      if (scan.secondStart) {
        Error(Spot{*scan.secondStart}, "the file holds more than one YAML document; expected one");
      }
      document = YAML::Load(copy);
    } catch (const YAML::Exception& e) {
      Spot place{0};
      if (e.mark.pos >= 0) place = Spot{static_cast<size_t>(e.mark.pos)};
      Error(place, "YAML syntax: " + e.msg);
      throw StopReading{};
    }
    Value root{document, Spot{0}};
    if (!root.node.IsDefined() || root.node.IsNull()) {
      Error(Spot{0}, "the configuration is empty; expected a mapping with the keys general, rules, "
                         "rule_sets, computers, defaults");
      throw StopReading{};
    }
    root.place = SpotOf(root.node, Spot{0});
    snapshot_->general.logDirectory = Resolved(base_, ".");
    snapshot_->general.databaseUrl = u"sqlite:" + Resolved(base_, "archive.db");
    auto top = ReadMap(root, "the configuration", kTopKeys);
    if (!top) throw StopReading{};

    if (auto* general = top->Find("general")) ReadGeneral(general->value);
    if (auto* rules = top->Find("rules")) ReadRules(rules->value);
    if (auto* sets = top->Find("rule_sets")) ReadRuleSetNames(sets->value);

    // Every rule set is expanded even when no computer uses it, so that its
    // mistakes are reported.
    for (size_t i = 0; i < sets_.size(); ++i) {
      ResolveSet(sets_[i].name, Reference{sets_[i].name, sets_[i].value.place}, 0);
    }

    ComputerFields defaults;
    Spot defaultsPlace{0};
    if (auto* field = top->Find("defaults")) {
      constexpr std::string_view kKeys[] = {"enabled", "accept", "archive_all", "schedule", "rules"};
      defaultsPlace = field->keyPlace;
      if (auto fields = ReadMap(field->value, "defaults", kKeys)) defaults = ReadComputerFields(*fields);
    }
    if (auto* computers = top->Find("computers")) ReadComputers(computers->value);
    // The defaults are read before the computers, but the computers need
    // them: ReadComputers stored each entry's own fields for this pass.
    for (auto& [computer, own] : pendingComputers_) Finish(*computer, own, defaults);
    Finish(snapshot_->unlisted, ComputerFields{}, defaults);
    for (auto& [computer, place, hasOwnSchedule] : scheduleChecks_) {
      CheckSchedule(*computer, hasOwnSchedule || defaults.notString.has_value(), place, true);
    }
    CheckSchedule(snapshot_->unlisted, defaults.notString.has_value(), defaultsPlace, false);

    if (auto* field = top->Find("unknown_source_computer")) {
      if (auto name = ReadName(field->value, "unknown_source_computer")) {
        snapshot_->hasUnknownSourceComputer = true;
        snapshot_->unknownSourceComputer = lp::text::ToUtf16(*name);
      }
    }
  } catch (const StopReading&) {
  }

  ReadResult result;
  std::stable_sort(errors_.begin(), errors_.end(), [](const ConfigError& a, const ConfigError& b) {
    return std::tie(a.line, a.column) < std::tie(b.line, b.column);
  });
  result.errors = std::move(errors_);
  if (result.errors.empty()) {
    snapshot_->file = file_;
    result.snapshot = std::move(snapshot_);
  }
  return result;
}

// ---- general --------------------------------------------------------------

void Reader::ReadGeneral(const Value& value) {
  constexpr std::string_view kKeys[] = {"log_directory", "debug_logging", "database_url"};
  auto fields = ReadMap(value, "general", kKeys);
  if (!fields) return;
  General& general = snapshot_->general;
  if (auto* field = fields->Find("log_directory")) {
    if (auto dir = ReadText(field->value, "log_directory")) {
      if (dir->empty() || HasControl(*dir)) {
        Error(field->value.place, "log_directory: expected a directory path");
      } else {
        general.logDirectory = Resolved(base_, *dir);
      }
    }
  }
  if (auto* field = fields->Find("debug_logging")) {
    if (auto debug = ReadBool(field->value, "debug_logging")) general.debugLogging = *debug;
  }
  if (auto* field = fields->Find("database_url")) {
    // The URL may hold a password: messages never repeat it.
    if (auto url = ReadText(field->value, "database_url")) {
      constexpr std::string_view kSqlite = "sqlite:";
      if (url->starts_with(kSqlite) && url->size() > kSqlite.size() && !HasControl(*url)) {
        std::string path = url->substr(kSqlite.size());
        general.databaseUrl = path == ":memory:" ? lp::text::ToUtf16(*url) : u"sqlite:" + Resolved(base_, path);
      } else if ((url->starts_with("postgresql://") || url->starts_with("postgres://")) && !HasControl(*url)) {
        general.databaseUrl = lp::text::ToUtf16(*url);
      } else {
        Error(field->value.place,
              "database_url: expected 'sqlite:' followed by a file path, or a 'postgresql://' URL");
      }
    }
  }
}

// ---- rules ----------------------------------------------------------------

void Reader::ReadRules(const Value& value) {
  for (const auto& item : ReadList(value, "rules")) ReadRule(item);
}

void Reader::ReadRule(const Value& value) {
  constexpr std::string_view kKeys[] = {"name",      "description",   "kind",   "alert_level", "filter",
                                        "threshold", "schedule_mode", "actions"};
  auto fields = ReadMap(value, "a rule", kKeys);
  if (!fields) return;
  auto rule = std::make_unique<Rule>();

  const Field* nameField = fields->Find("name");
  std::string label = "a rule";
  if (!nameField) {
    Error(value.place, "a rule needs a 'name'");
  } else if (auto name = ReadName(nameField->value, "name")) {
    label = "rule " + Quote(*name);
    auto [it, added] = names_.try_emplace(*name, NameEntry{rule.get(), 0, nameField->value.place});
    if (!added) {
      Error(nameField->value.place, "a rule named " + Quote(*name) + " is already defined at line " +
                                        std::to_string(LineOf(it->second.place)));
    }
    rule->name = lp::text::ToUtf16(*name);
  }

  if (auto* field = fields->Find("description")) ReadText(field->value, "description");

  if (auto* field = fields->Find("kind")) {
    if (auto kind = ReadText(field->value, "kind")) {
      std::string lower = Lower(*kind);
      if (lower == "syslog") {
        rule->kind = kProcessorKindSyslog;
      } else if (lower == "w3c") {
        rule->kind = kProcessorKindW3c;
      } else {
        Error(field->value.place, "kind: expected syslog or w3c, found " + Quote(*kind));
      }
    }
  } else {
    Error(nameField ? nameField->keyPlace : value.place, label + " needs a 'kind' (syslog or w3c)");
  }

  if (auto* field = fields->Find("alert_level")) {
    if (auto level = ReadInteger(field->value, "alert_level", kMinAlertLevel, kMaxAlertLevel)) {
      rule->alertLevel = static_cast<int32_t>(*level);
    }
  } else {
    Error(nameField ? nameField->keyPlace : value.place, label + " needs an 'alert_level' (1 to 5)");
  }

  if (auto* field = fields->Find("filter")) {
    if (auto filter = ReadText(field->value, "filter")) {
      std::u16string expression = lp::text::ToUtf16(*filter);
      if (auto error = lp::filter::CheckFilterExpression(expression)) {
        size_t offset = std::min(error->offset, expression.size());
        size_t byte = lp::text::ToUtf8(std::u16string_view(expression).substr(0, offset)).size();
        std::optional<size_t> at;
        YAML::Mark mark = field->value.node.Mark();
        if (mark.pos >= 0) at = source_.ScalarOffset(static_cast<size_t>(mark.pos), *filter, byte);
        if (at) {
          Error(Spot{*at}, "filter: " + error->message);
        } else {
          Error(field->value.place, "filter: " + error->message + " (at character " +
                                        std::to_string(offset + 1) + " of the filter)");
        }
      }
      rule->filter.Set(std::move(expression));
    }
  }

  if (auto* field = fields->Find("threshold")) {
    const Value& threshold = field->value;
    if (threshold.node.IsScalar() && Lower(threshold.node.Scalar()) == "none") {
      Touch();
    } else if (threshold.node.IsMap()) {
      constexpr std::string_view kThresholdKeys[] = {"count", "interval"};
      if (auto parts = ReadMap(threshold, "threshold", kThresholdKeys)) {
        const Field* count = parts->Find("count");
        const Field* interval = parts->Find("interval");
        if (!count || !interval) {
          Error(threshold.place, "threshold: expected both 'count' (rows) and 'interval' (seconds)");
        }
        std::optional<int64_t> c, s;
        if (count) c = ReadInteger(count->value, "threshold count", 1, kMaxThresholdCount);
        if (interval) s = ReadInteger(interval->value, "threshold interval", 0, kMaxThresholdInterval);
        if (c && s) {
          rule->thresholdEnabled = true;
          rule->thresholdCount = static_cast<int32_t>(*c);
          rule->thresholdInterval = static_cast<int32_t>(*s);
        }
      }
    } else {
      Touch();
      Error(threshold.place, "threshold: expected none, or a mapping with 'count' and 'interval', found " +
                                 Describe(threshold.node));
    }
  }

  if (auto* field = fields->Find("schedule_mode")) {
    if (auto mode = ReadText(field->value, "schedule_mode")) {
      std::string lower = Lower(*mode);
      if (lower == "always") {
        rule->notMode = kNotModeAlways;
      } else if (lower == "in") {
        rule->notMode = kNotModeInSchedule;
      } else if (lower == "outside") {
        rule->notMode = kNotModeOutsideSchedule;
      } else {
        Error(field->value.place, "schedule_mode: expected in, outside or always, found " + Quote(*mode));
      }
    }
  }

  if (auto* field = fields->Find("actions")) ReadActions(field->value, rule->actions);
  snapshot_->rules.push_back(std::move(rule));
}

namespace {
// The command line in the form the engine launches: the program between
// double quotes, then its parameters. The engine takes a line without double
// quotes as a program name spaces and all, so a line written the usual way,
// `/usr/bin/notify --rule ssh`, has its first word quoted; a line that already
// starts with a double quote (a path with spaces) is kept as written.
std::string EngineCommandLine(const std::string& written) {
  const size_t start = written.find_first_not_of(" \t");
  if (start == std::string::npos || written[start] == '"') return written;
  const size_t end = written.find_first_of(" \t", start);
  const std::string program = written.substr(start, end == std::string::npos ? std::string::npos : end - start);
  return "\"" + program + "\"" + (end == std::string::npos ? std::string() : written.substr(end));
}
}  // namespace

void Reader::ReadActions(const Value& value, Actions& actions) {
  constexpr std::string_view kKeys[] = {"archive", "email", "sms", "network", "command"};
  auto fields = ReadMap(value, "actions", kKeys);
  if (!fields) return;
  if (auto* field = fields->Find("archive")) {
    if (auto archive = ReadBool(field->value, "archive")) actions.archive = *archive;
  }
  if (auto* field = fields->Find("email")) {
    ReadAlert(field->value, "email", actions.email, actions.emailUsers, actions.emailGroups);
  }
  if (auto* field = fields->Find("sms")) {
    ReadAlert(field->value, "sms", actions.sms, actions.smsUsers, actions.smsGroups);
  }
  if (auto* field = fields->Find("network")) {
    ReadAlert(field->value, "network", actions.network, actions.networkUsers, actions.networkGroups);
  }
  if (auto* field = fields->Find("command")) {
    if (auto command = ReadText(field->value, "command")) {
      if (command->find_first_not_of(" \t") == std::string::npos) {
        Error(field->value.place, "command: expected a command line, found an empty text");
      } else if (HasControl(*command)) {
        Error(field->value.place, "command: a command line is one line, without control characters");
      } else {
        actions.runCommand = true;
        actions.commandLine = lp::text::ToUtf16(EngineCommandLine(*command));
      }
    }
  }
}

void Reader::ReadAlert(const Value& value, std::string_view what, bool& flag, Recipients& users,
                       Recipients& groups) {
  constexpr std::string_view kKeys[] = {"users", "groups"};
  auto fields = ReadMap(value, what, kKeys);
  if (!fields) return;
  size_t count = 0;
  auto userText = ReadRecipients(fields->Find("users"), "users", count);
  auto groupText = ReadRecipients(fields->Find("groups"), "groups", count);
  if (!userText || !groupText) return;
  if (count == 0) {
    Error(value.place, std::string(what) + ": an alert needs at least one of 'users' and 'groups'");
    return;
  }
  flag = true;
  users.Set(std::move(*userText));
  groups.Set(std::move(*groupText));
}

// The recipients joined with ";", as the alert carries them. ";" separates
// names and control characters cannot be carried, so both are refused; the
// alert XML escapes "&", "<" and ">" (a group may be named "R&D").
std::optional<std::u16string> Reader::ReadRecipients(const Field* field, std::string_view what, size_t& count) {
  if (!field) return std::u16string();
  auto texts = ReadTexts(field->value, what);
  if (!texts) return std::nullopt;
  std::string joined;
  bool ok = true;
  for (const auto& [text, place] : *texts) {
    if (text.find_first_not_of(" \t") == std::string::npos || HasControl(text) ||
        text.find(';') != std::string::npos) {
      Error(place, std::string(what) + ": " + Quote(text) +
                       " is not a recipient name (it cannot be empty or hold ; or control characters)");
      ok = false;
      continue;
    }
    if (!joined.empty()) joined.push_back(';');
    joined += text;
    ++count;
  }
  if (!ok) return std::nullopt;
  return lp::text::ToUtf16(joined);
}

// ---- rule sets --------------------------------------------------------------

void Reader::ReadRuleSetNames(const Value& value) {
  Touch();
  if (!value.node.IsMap()) {
    Error(value.place, "rule_sets: expected a mapping from set names to lists of rules, found " +
                           Describe(value.node));
    return;
  }
  for (auto it = value.node.begin(); it != value.node.end(); ++it) {
    Touch();
    Value key{it->first, SpotOf(it->first, value.place)};
    auto name = ReadName(key, "rule set name");
    if (!name) continue;
    auto [entry, added] = names_.try_emplace(*name, NameEntry{nullptr, sets_.size(), key.place});
    if (!added) {
      bool isRule = entry->second.rule != nullptr;
      Error(key.place, Quote(*name) + " is already the name of a " + (isRule ? "rule" : "rule set") +
                           " (line " + std::to_string(LineOf(entry->second.place)) + ")");
      continue;
    }
    sets_.push_back(RuleSet{*name, Value{it->second, SpotOf(it->second, key.place)}, RuleSet::State::kUnread, {}});
  }
}

std::vector<std::string> Reader::KnownNames() const {
  std::vector<std::string> known;
  if (names_.size() > kMaxSuggestionCandidates) return known;
  known.reserve(names_.size());
  for (const auto& [name, entry] : names_) known.push_back(name);
  std::sort(known.begin(), known.end());  // the same suggestion whatever the hash order
  return known;
}

const std::vector<Rule*>* Reader::ResolveSet(const std::string& name, const Reference& from, size_t depth) {
  RuleSet& set = sets_[names_.at(name).set];
  switch (set.state) {
    case RuleSet::State::kDone:
      return &set.rules;
    case RuleSet::State::kBroken:
      return nullptr;
    case RuleSet::State::kReading:
      Error(from.place, "rule set " + Quote(name) + " includes itself");
      return nullptr;
    case RuleSet::State::kUnread:
      break;
  }
  if (depth >= kMaxRuleSetDepth) {
    Error(from.place, "rule sets are nested more than " + std::to_string(kMaxRuleSetDepth) + " deep");
    set.state = RuleSet::State::kBroken;
    return nullptr;
  }
  set.state = RuleSet::State::kReading;
  std::vector<Rule*> rules;
  std::unordered_set<Rule*> seen;
  bool ok = true;
  std::string what = "rule set " + Quote(name);
  if (auto texts = ReadTexts(set.value, what)) {
    for (const auto& [text, place] : *texts) ok = ExpandInto(Reference{text, place}, rules, seen, depth + 1) && ok;
  } else {
    ok = false;
  }
  // sets_ does not grow while sets are resolved, so `set` still refers to it.
  set.state = ok ? RuleSet::State::kDone : RuleSet::State::kBroken;
  set.rules = std::move(rules);
  return ok ? &set.rules : nullptr;
}

bool Reader::ExpandInto(const Reference& reference, std::vector<Rule*>& out, std::unordered_set<Rule*>& seen,
                        size_t depth) {
  auto it = names_.find(reference.name);
  if (it == names_.end()) {
    Error(reference.place, "there is no rule or rule set named " + Quote(reference.name) +
                               Suggestion(reference.name, KnownNames()));
    return false;
  }
  if (it->second.rule) {
    if (seen.insert(it->second.rule).second) out.push_back(it->second.rule);
    return true;
  }
  const std::vector<Rule*>* rules = ResolveSet(reference.name, reference, depth);
  if (!rules) return false;
  for (Rule* rule : *rules) {
    if (seen.insert(rule).second) out.push_back(rule);
  }
  return true;
}

std::optional<std::vector<Rule*>> Reader::Expand(const std::vector<Reference>& references) {
  std::vector<Rule*> rules;
  std::unordered_set<Rule*> seen;
  bool ok = true;
  for (const auto& reference : references) ok = ExpandInto(reference, rules, seen, 0) && ok;
  if (!ok) return std::nullopt;
  return rules;
}

// ---- computers ----------------------------------------------------------------

std::optional<std::pair<bool, bool>> Reader::ReadKinds(const Value& value, std::string_view what) {
  if (value.node.IsScalar() && value.node.Tag() != "!") {
    const std::string& text = value.node.Scalar();
    if (text == "true" || text == "True" || text == "TRUE") return std::pair{true, true};
    if (text == "false" || text == "False" || text == "FALSE") return std::pair{false, false};
  }
  auto texts = ReadTexts(value, what);
  if (!texts) return std::nullopt;
  std::pair<bool, bool> kinds{false, false};
  bool ok = true;
  for (const auto& [text, place] : *texts) {
    std::string lower = Lower(text);
    if (lower == "syslog") {
      kinds.first = true;
    } else if (lower == "w3c") {
      kinds.second = true;
    } else {
      Error(place, std::string(what) + ": expected syslog or w3c (or true or false for both), found " +
                       Quote(text));
      ok = false;
    }
  }
  if (!ok) return std::nullopt;
  return kinds;
}

std::optional<std::u16string> Reader::ReadSchedule(const Value& value) {
  Touch();
  std::string error;
  if (value.node.IsScalar()) {
    auto masks = ParseNotString(value.node.Scalar(), error);
    if (!masks) {
      Error(value.place, "schedule: " + error +
                             " (or write the schedule as a mapping of days to hours, such as mon-fri: 08-18)");
      return std::nullopt;
    }
    return FormatNotString(*masks);
  }
  if (!value.node.IsMap()) {
    Error(value.place, "schedule: expected a mapping of days to hours (such as mon-fri: 08-18) or a "
                       "NOT string, found " + Describe(value.node));
    return std::nullopt;
  }
  WeekMasks masks{};
  bool ok = true;
  for (auto it = value.node.begin(); it != value.node.end(); ++it) {
    Touch();
    Value key{it->first, SpotOf(it->first, value.place)};
    Value hours{it->second, SpotOf(it->second, key.place)};
    std::optional<uint8_t> days;
    if (auto text = ReadText(key, "schedule days")) {
      days = ParseDays(*text, error);
      if (!days) Error(key.place, "schedule: " + error);
    }
    uint32_t mask = 0;
    bool hoursOk = true;
    if (hours.node.IsSequence()) {
      for (const auto& item : ReadList(hours, "schedule hours")) {
        auto text = ReadText(item, "schedule hours");
        std::optional<uint32_t> part;
        if (text) part = ParseHours(*text, error);
        if (text && !part) Error(item.place, "schedule: " + error);
        if (part) mask |= *part; else hoursOk = false;
      }
    } else if (auto text = ReadText(hours, "schedule hours")) {
      auto part = ParseHours(*text, error);
      if (part) {
        mask = *part;
      } else {
        Error(hours.place, "schedule: " + error);
        hoursOk = false;
      }
    } else {
      hoursOk = false;
    }
    if (!days || !hoursOk) {
      ok = false;
      continue;
    }
    for (int d = 0; d < 7; ++d) {
      if (*days & (1u << d)) masks[d] |= mask;
    }
  }
  if (!ok) return std::nullopt;
  return FormatNotString(masks);
}

ComputerFields Reader::ReadComputerFields(const Fields& fields) {
  ComputerFields out;
  if (auto* field = fields.Find("enabled")) out.enabled = ReadBool(field->value, "enabled");
  if (auto* field = fields.Find("accept")) out.accept = ReadKinds(field->value, "accept");
  if (auto* field = fields.Find("archive_all")) out.archiveAll = ReadKinds(field->value, "archive_all");
  if (auto* field = fields.Find("schedule")) out.notString = ReadSchedule(field->value);
  if (auto* field = fields.Find("rules")) {
    if (auto texts = ReadTexts(field->value, "rules")) {
      std::vector<Reference> references;
      for (auto& [text, place] : *texts) references.push_back(Reference{std::move(text), place});
      out.rules = Expand(references);
    }
  }
  return out;
}

void Reader::ReadComputers(const Value& value) {
  auto items = ReadList(value, "computers");
  // Names first, so that a source that is another computer's name is a clash
  // whichever comes first in the file.
  std::vector<std::optional<Fields>> entries;
  constexpr std::string_view kKeys[] = {"name",        "description", "sources",  "enabled",
                                        "accept",      "archive_all", "schedule", "rules"};
  for (const auto& item : items) {
    auto fields = ReadMap(item, "a computer", kKeys);
    if (!fields) continue;
    const Field* nameField = fields->Find("name");
    if (!nameField) {
      Error(item.place, "a computer needs a 'name'");
      continue;
    }
    auto name = ReadName(nameField->value, "name");
    if (!name) continue;
    auto [it, added] = computerNames_.try_emplace(*name, nameField->value.place);
    if (!added) {
      Error(nameField->value.place, "a computer named " + Quote(*name) + " is already listed at line " +
                                        std::to_string(LineOf(it->second)));
      continue;
    }
    auto computer = std::make_unique<ComputerSettings>();
    computer->name = lp::text::ToUtf16(*name);
    snapshot_->byName.emplace(computer->name, computer.get());
    snapshot_->bySource.emplace(computer->name, computer.get());
    sourceOwners_.emplace(*name, std::pair{computer.get(), nameField->value.place});
    if (auto address = ParseAddress(computer->name)) {
      AddRange(AddressRange::Single(*address), *name, nameField->value.place, computer.get());
    }
    computerEntries_.push_back({computer.get(), std::move(*fields), nameField->value.place});
    snapshot_->computers.push_back(std::move(computer));
  }
  for (auto& entry : computerEntries_) {
    ComputerSettings* computer = entry.computer;
    std::set<std::string> ownSources;
    if (auto* field = entry.fields.Find("sources")) {
      if (auto texts = ReadTexts(field->value, "sources")) {
        for (const auto& [text, place] : *texts) AddSource(text, place, computer, ownSources);
      }
    }
    if (auto* field = entry.fields.Find("description")) ReadText(field->value, "description");
    ComputerFields own = ReadComputerFields(entry.fields);
    scheduleChecks_.push_back({computer, entry.namePlace, own.notString.has_value()});
    pendingComputers_.emplace_back(computer, std::move(own));
  }
  std::stable_sort(snapshot_->ranges.begin(), snapshot_->ranges.end(),
                   [](const Snapshot::RangeEntry& a, const Snapshot::RangeEntry& b) {
                     return a.range.PrefixBits() > b.range.PrefixBits();
                   });
}

void Reader::AddSource(const std::string& source, Spot place, const ComputerSettings* computer,
                       std::set<std::string>& ownSources) {
  std::string computerName = lp::text::ToUtf8(computer->name);
  if (source.empty() || HasControl(source)) {
    Error(place, "sources: expected a host name, an address or an address range");
    return;
  }
  if (!ownSources.insert(source).second) {
    Error(place, "sources: " + Quote(source) + " is listed twice for computer " + Quote(computerName));
    return;
  }
  std::u16string text = lp::text::ToUtf16(source);
  std::optional<AddressRange> range;
  if (source.find('/') != std::string::npos) {
    std::string error;
    range = AddressRange::Parse(text, error);
    if (!range) {
      Error(place, "sources: " + Quote(source) + ": " + error);
      return;
    }
  } else {
    auto [it, added] = sourceOwners_.try_emplace(source, std::pair{computer, place});
    if (!added) {
      if (it->second.first == computer) return;  // the computer's own name
      Error(place, "sources: " + Quote(source) + " already stands for computer " +
                       Quote(lp::text::ToUtf8(it->second.first->name)) + " (line " +
                       std::to_string(LineOf(it->second.second)) + ")");
      return;
    }
    snapshot_->bySource.emplace(text, computer);
    // An address also matches when an event spells it another way.
    if (auto address = ParseAddress(text)) range = AddressRange::Single(*address);
  }
  if (range) AddRange(*range, source, place, computer);
}

void Reader::AddRange(const AddressRange& range, const std::string& text, Spot place,
                      const ComputerSettings* computer) {
  auto [it, added] = rangeOwners_.try_emplace(range, RangeOwner{place, text, computer});
  if (!added) {
    const RangeOwner& owner = it->second;
    Error(place, Quote(text) + " is the same range or address as " + Quote(owner.text) +
                     " of computer " + Quote(lp::text::ToUtf8(owner.computer->name)) + " (line " +
                     std::to_string(LineOf(owner.place)) + ")");
    return;
  }
  snapshot_->ranges.push_back({range, computer});
}

void Reader::Finish(ComputerSettings& computer, const ComputerFields& own, const ComputerFields& defaults) {
  computer.enabled = own.enabled.value_or(defaults.enabled.value_or(true));
  auto accept = own.accept ? own.accept : defaults.accept;
  computer.acceptSyslog = accept ? accept->first : true;
  computer.acceptW3c = accept ? accept->second : true;
  auto archiveAll = own.archiveAll ? own.archiveAll : defaults.archiveAll;
  computer.archiveAllSyslog = archiveAll ? archiveAll->first : false;
  computer.archiveAllW3c = archiveAll ? archiveAll->second : false;
  computer.notString = own.notString ? *own.notString
                       : defaults.notString ? *defaults.notString
                                            : FormatNotString(WeekMasks{});
  const auto& rules = own.rules ? own.rules : defaults.rules;
  if (!rules) return;
  expandedRules_ += rules->size();
  if (expandedRules_ > kMaxExpandedRules) {
    Error(Spot{0}, "the computers list more than " + std::to_string(kMaxExpandedRules) +
                           " rules together, counting every rule of their rule sets");
    throw StopReading{};
  }
  for (Rule* rule : *rules) {
    (rule->kind == kProcessorKindSyslog ? computer.syslogRules : computer.w3cRules).push_back(rule);
  }
}

void Reader::CheckSchedule(const ComputerSettings& computer, bool hasSchedule, Spot place, bool listed) {
  if (hasSchedule) return;
  for (const auto* rules : {&computer.syslogRules, &computer.w3cRules}) {
    for (const Rule* rule : *rules) {
      if (rule->notMode == kNotModeAlways) continue;
      std::string mode = rule->notMode == kNotModeInSchedule ? "in" : "outside";
      std::string ruleName = Quote(lp::text::ToUtf8(rule->name));
      if (listed) {
        Error(place, "computer " + Quote(lp::text::ToUtf8(computer.name)) + " has no weekly schedule, but rule " +
                         ruleName + " is tried only " + mode +
                         " it; give the computer (or the defaults) a 'schedule'");
      } else {
        Error(place, "computers that are not listed have no weekly schedule, but rule " + ruleName +
                         " is tried only " + mode + " it; give the defaults a 'schedule'");
      }
      return;
    }
  }
}

}  // namespace

ReadResult ReadConfiguration(std::string_view text, const std::string& file, const std::string& baseDirectory) {
  return Reader(text, file, baseDirectory).Read();
}

}  // namespace lp::settings
