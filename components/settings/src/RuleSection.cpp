// The `rules` section: each rule's kind, level, filter, threshold, schedule
// mode and actions. A key of a rule is read by one function here, called
// from ReadRule.
#include <algorithm>

#include "Reading.h"
#include "logicprocessor/common/Utf.h"
#include "logicprocessor/filter/FilterCheck.h"

namespace lp::settings {
namespace {

constexpr int32_t kMinAlertLevel = 1;
// The message in ReadRule spells this range out as "1 to 5", so a change here needs one there.
constexpr int32_t kMaxAlertLevel = 5;
constexpr int64_t kMaxThresholdCount = 100'000;
// Thirty days, which is 2,592,000 seconds. All the upper limits here fit in 32 bits, and the casts
// to int32_t below depend on that.
constexpr int64_t kMaxThresholdInterval = 30 * 24 * 3600;
constexpr int64_t kMaxKeys = 1'000'000;

// The rule's name, entered among the names of rules and rule sets. Answers
// how messages about the rule call it.
std::string ReadRuleName(Reading& r, const Value& value, const Field* nameField, Rule& rule) {
  if (!nameField) {
    r.Error(value.place, "a rule needs a 'name'");
    return "a rule";
  }
  auto name = r.ReadName(nameField->value, "name");
  if (!name) return "a rule";
  // The entry keeps the address of the rule, so the rule must not move afterwards; ReadRule
  // allocates it on the heap for this. When the name is taken, try_emplace leaves the first entry
  // untouched, and its place tells the line for the message.
  auto [it, added] = r.names.try_emplace(*name, Reading::NameEntry{&rule, 0, nameField->value.place});
  if (!added) {
    r.Error(nameField->value.place, "a rule named " + Quote(*name) + " is already defined at line " +
                                        std::to_string(r.LineOf(it->second.place)));
  }
  // A rule whose name is already taken still gets it, so that later messages about the rule can
  // call it by name.
  rule.name = lp::text::ToUtf16(*name);
  return "rule " + Quote(*name);
}

// Where the character `offset` (UTF-16) of a filter written in `field` stands
// in the file, when it can be found there.
std::optional<Spot> FilterSpot(Reading& r, const Field& field, const std::string& written,
                               std::u16string_view expression, size_t offset) {
  offset = std::min(offset, expression.size());
  // The offset counts UTF-16 units but the file is searched by bytes, so the text before the
  // offset is converted and measured. In the filter "é = 1" offset 1 becomes byte 2, as "é" takes
  // two bytes in UTF-8.
  size_t byte = lp::text::ToUtf8(expression.substr(0, offset)).size();
  YAML::Mark mark = field.value.node.Mark();
  // yaml-cpp gives a negative position to a node that has no mark in the text; cast to size_t it
  // would become a huge offset.
  if (mark.pos < 0) return std::nullopt;
  if (auto at = r.Source().ScalarOffset(static_cast<size_t>(mark.pos), written, byte)) return Spot{*at};
  return std::nullopt;
}

// A mistake in the filter is reported at its character in the file when the
// filter is written so that the character can be found there.
void ReadFilter(Reading& r, const Field& field, Rule& rule) {
  auto filter = r.ReadText(field.value, "filter");
  if (!filter) return;
  std::u16string expression = lp::text::ToUtf16(*filter);
  if (auto error = lp::filter::CheckFilterExpression(expression)) {
    if (auto at = FilterSpot(r, field, *filter, expression, error->offset)) {
      r.Error(*at, "filter: " + error->message);
    } else {
      // People count characters from 1, so offset 0 is shown as character 1. An offset at or past
      // the end of a filter of 10 characters is shown as 11, just behind the last one.
      r.Error(field.value.place, "filter: " + error->message + " (at character " +
                                     std::to_string(std::min(error->offset, expression.size()) + 1) +
                                     " of the filter)");
    }
  } else {
    // Fields are collected only from a filter that passed the check. They are judged later, by
    // CheckFieldsSection, since at this point it is not known which extractors the computers have.
    for (const lp::filter::FilterField& used : lp::filter::FilterFieldNames(expression)) {
      // A field that cannot be found in the file is reported at the start of the filter value
      // instead.
      Spot place = FilterSpot(r, field, *filter, expression, used.offset).value_or(field.value.place);
      r.fieldUses.push_back({&rule, lp::text::ToUtf8(used.name), place, "filter"});
    }
  }
  // This comes last because it moves the expression away, while the lines above still measure
  // offsets in it. A filter with a mistake is stored too; the mistake has been reported by then.
  rule.filter.Set(std::move(expression));
}

// A list of field names (`by`), joined with "," as the contract carries them;
// each is noted for the check that the rows have it.
std::optional<std::u16string> ReadKeyFields(Reading& r, const Value& value, const Rule& rule,
                                            std::string_view what) {
  auto texts = r.ReadTexts(value, what);
  if (!texts) return std::nullopt;
  std::string joined;
  bool ok = true;
  for (const auto& [text, place] : *texts) {
    if (!IsFieldName(text)) {
      r.Error(place, std::string(what) + ": expected a field name in upper case such as SOURCE_ADDRESS, found " +
                         Quote(text));
      ok = false;
      continue;
    }
    // The use keeps the address of the rule, not its kind or name, so CheckFieldsSection sees both
    // as they stand once the whole rule has been read.
    r.fieldUses.push_back({&rule, text, place, std::string(what)});
    // IsFieldName admits no comma, so the joined text can be split again without escaping: the
    // list SOURCE_ADDRESS, MESSAGE becomes "SOURCE_ADDRESS,MESSAGE".
    if (!joined.empty()) joined.push_back(',');
    joined += text;
  }
  if (!ok) return std::nullopt;
  return lp::text::ToUtf16(joined);
}

// Has three outcomes: the default when the key is missing, the number when it lies in the range,
// and nothing when it is wrong. In the last case the callers leave the rule's value as it was.
std::optional<int32_t> ReadMaxKeys(Reading& r, const Fields& parts, std::string_view what) {
  const Field* field = parts.Find("max_keys");
  if (!field) return RuleDefinition::kDefaultMaxKeys;
  auto value = r.ReadInteger(field->value, std::string(what) + " max_keys", 1, kMaxKeys);
  if (!value) return std::nullopt;
  return static_cast<int32_t>(*value);
}

void ReadThreshold(Reading& r, const Field& field, Rule& rule) {
  const Value& threshold = field.value;
  // "none" is taken in any letter case and changes nothing: the rule keeps the threshold settings
  // it was made with.
  if (threshold.node.IsScalar() && AsciiLower(threshold.node.Scalar()) == "none") {
    r.Touch();
    return;
  }
  if (!threshold.node.IsMap()) {
    r.Touch();
    r.Error(threshold.place, "threshold: expected none, or a mapping with 'count' and 'interval', found " +
                                 YamlReader::Describe(threshold.node));
    return;
  }
  constexpr std::string_view kThresholdKeys[] = {"count", "interval", "counts", "held", "by", "max_keys"};
  auto parts = r.ReadMap(threshold, "threshold", kThresholdKeys);
  if (!parts) return;
  const Field* count = parts->Find("count");
  const Field* interval = parts->Find("interval");
  // With one of the two missing, reading still goes on, so that a mistake in the other one and in
  // the remaining keys is reported as well.
  if (!count || !interval) {
    r.Error(threshold.place, "threshold: expected both 'count' (rows) and 'interval' (seconds)");
  }
  std::optional<int64_t> c, s;
  if (count) c = r.ReadInteger(count->value, "threshold count", 1, kMaxThresholdCount);
  // Unlike the count, which starts at 1, an interval of 0 is accepted.
  if (interval) s = r.ReadInteger(interval->value, "threshold interval", 0, kMaxThresholdInterval);
  // The threshold is switched on only when both numbers are good, so it is never enabled with half
  // of its settings. The keys below are stored independently of this.
  if (c && s) {
    rule.thresholdEnabled = true;
    rule.thresholdCount = static_cast<int32_t>(*c);
    rule.thresholdInterval = static_cast<int32_t>(*s);
  }
  if (auto* counts = parts->Find("counts")) {
    auto mode = r.ReadWord<int32_t>(counts->value, "threshold counts",
                                    {{"matched", RuleDefinition::kThresholdCountsMatched},
                                     {"reached", RuleDefinition::kThresholdCountsReached}});
    if (mode) rule.thresholdCounting = *mode;
  }
  if (auto* held = parts->Find("held")) {
    auto keep = r.ReadWord<bool>(held->value, "threshold held", {{"archive", true}, {"discard", false}});
    if (keep) rule.keepHeldRows = *keep;
  }
  if (auto* by = parts->Find("by")) {
    // When any name in the list is wrong none of them is used, because a shorter key would group
    // the rows differently from what was written.
    if (auto fields = ReadKeyFields(r, by->value, rule, "threshold by")) rule.thresholdKeyFields = std::move(*fields);
  }
  if (auto maxKeys = ReadMaxKeys(r, *parts, "threshold")) rule.thresholdMaxKeys = *maxKeys;
}

void ReadSuppress(Reading& r, const Field& field, Rule& rule) {
  const Value& suppress = field.value;
  if (suppress.node.IsScalar() && AsciiLower(suppress.node.Scalar()) == "none") {
    r.Touch();
    return;
  }
  constexpr std::string_view kKeys[] = {"for", "by", "max_keys"};
  auto parts = r.ReadMap(suppress, "suppress", kKeys);
  if (!parts) return;
  const Field* window = parts->Find("for");
  // As in ReadThreshold, a missing main key is reported without giving up on `by` and `max_keys`.
  if (!window) {
    r.Error(suppress.place, "suppress: expected 'for' (seconds during which a key fires once)");
  } else if (auto seconds = r.ReadInteger(window->value, "suppress for", 1, kMaxThresholdInterval)) {
    // `suppressInterval` is set only from a number between 1 and the 30 days that also limit a
    // threshold's interval; otherwise it keeps its initial value.
    rule.suppressInterval = static_cast<int32_t>(*seconds);
  }
  if (auto* by = parts->Find("by")) {
    if (auto fields = ReadKeyFields(r, by->value, rule, "suppress by")) rule.suppressKeyFields = std::move(*fields);
  }
  if (auto maxKeys = ReadMaxKeys(r, *parts, "suppress")) rule.suppressMaxKeys = *maxKeys;
}

// The command line in the form the engine launches: the program between
// double quotes, then its parameters. The engine takes a line without double
// quotes as a program name spaces and all, so a line written the usual way,
// `/usr/bin/notify --rule ssh`, has its first word quoted; a line that already
// starts with a double quote (a path with spaces) is kept as written.
std::string EngineCommandLine(const std::string& written) {
  // For "  /usr/bin/notify --rule ssh", `start` is 2 and `end` is 17, the blank after the program.
  // The 15 characters between them are quoted, and the rest is added from that blank on, which
  // keeps the parameters exactly as written.
  const size_t start = written.find_first_not_of(" \t");
  // ReadCommandLine refuses blank lines before calling this, but the test has to stay:
  // `written[start]` below may not be read with npos.
  if (start == std::string::npos) return written;
  // Blanks before the program are not part of it.
  if (written[start] == '"') return written.substr(start);
  // Without a blank after the program `end` is npos, and the result is the quoted program alone:
  // "notify" gains its quotes and nothing else.
  const size_t end = written.find_first_of(" \t", start);
  const std::string program = written.substr(start, end == std::string::npos ? std::string::npos : end - start);
  return "\"" + program + "\"" + (end == std::string::npos ? std::string() : written.substr(end));
}

// The recipients joined with ";", as the alert carries them. ";" separates
// names and control characters cannot be carried, so both are refused; the
// alert XML escapes "&", "<" and ">" (a group may be named "R&D").
std::optional<std::u16string> ReadRecipients(Reading& r, const Field* field, std::string_view what, size_t& count) {
  // A missing key gives an empty text, not a failure, so an alert may name only users or only
  // groups.
  if (!field) return std::u16string();
  auto texts = r.ReadTexts(field->value, what);
  if (!texts) return std::nullopt;
  std::string joined;
  bool ok = true;
  for (const auto& [text, place] : *texts) {
    // A ";" inside a name would turn one recipient into two once the names are joined: "ops;dev"
    // would read as ops and dev.
    if (text.find_first_not_of(" \t") == std::string::npos || HasControl(text) ||
        text.find(';') != std::string::npos) {
      r.Error(place, std::string(what) + ": " + Quote(text) +
                         " is not a recipient name (it cannot be empty or hold ; or control characters)");
      ok = false;
      continue;
    }
    if (!joined.empty()) joined.push_back(';');
    joined += text;
    // The count runs on over both calls that ReadAlert makes, which is how it learns whether there
    // is any recipient at all.
    ++count;
    // `what` is more than a label for messages: the exact word "groups" decides whether the
    // recipients section looks the name up among groups or users.
    r.recipientNames.push_back({what == "groups", text, place});
  }
  if (!ok) return std::nullopt;
  return lp::text::ToUtf16(joined);
}

void ReadAlert(Reading& r, const Value& value, std::string_view what, bool& flag, Recipients& users,
               Recipients& groups) {
  constexpr std::string_view kKeys[] = {"users", "groups"};
  auto fields = r.ReadMap(value, what, kKeys);
  if (!fields) return;
  size_t count = 0;
  // Both lists are read before either is judged, so mistakes in `users` do not hide those in
  // `groups`.
  auto userText = ReadRecipients(r, fields->Find("users"), "users", count);
  auto groupText = ReadRecipients(r, fields->Find("groups"), "groups", count);
  if (!userText || !groupText) return;
  // This catches empty lists as well as missing keys, since only accepted names were counted.
  if (count == 0) {
    r.Error(value.place, std::string(what) + ": an alert needs at least one of 'users' and 'groups'");
    return;
  }
  // The flag and both lists are set together at the very end, so an alert with any mistake stays
  // off and no action is enabled without a recipient.
  flag = true;
  users.Set(std::move(*userText));
  groups.Set(std::move(*groupText));
}

void ReadCommandLine(Reading& r, const Value& value, Actions& actions) {
  auto command = r.ReadText(value, "command");
  if (!command) return;
  if (command->find_first_not_of(" \t") == std::string::npos) {
    r.Error(value.place, "command: expected a command line, found an empty text");
  } else if (HasControl(*command)) {
    r.Error(value.place, "command: a command line is one line, without control characters");
  } else {
    // The flag goes with a usable line: on each refusal above both fields keep their initial
    // values.
    actions.runCommand = true;
    actions.commandLine = lp::text::ToUtf16(EngineCommandLine(*command));
  }
}

// `command: LINE`, or `command: {line: LINE, timeout: S, max_running: N,
// queue: N, per_second: N}` with the limits of the rule's commands.
void ReadCommand(Reading& r, const Field& field, Actions& actions) {
  // Anything but a mapping is read as the command line itself, and the limits then stay at their
  // defaults.
  if (!field.value.node.IsMap()) {
    ReadCommandLine(r, field.value, actions);
    return;
  }
  constexpr std::string_view kKeys[] = {"line", "timeout", "max_running", "queue", "per_second"};
  auto fields = r.ReadMap(field.value, "command", kKeys);
  if (!fields) return;
  const Field* line = fields->Find("line");
  if (!line) {
    r.Error(field.value.place, "command: expected 'line' with the command line");
    return;
  }
  // A refused line does not end the reading, so the limits below are checked in any case.
  ReadCommandLine(r, line->value, actions);
  CommandLimits& limits = actions.commandLimits;
  // One row of the table below: the key, where its number goes, and the range allowed. The key
  // also names the value in messages. A new limit needs a row and an entry in `kKeys`, and its
  // maximum must fit in int32_t.
  struct Limit {
    const char* key;
    int32_t* value;
    int64_t min;
    int64_t max;
  };
  // Only `max_running` starts at 1; the other three accept 0.
  const Limit known[] = {{"timeout", &limits.timeoutSeconds, 0, 86400},
                         {"max_running", &limits.maxRunning, 1, 10000},
                         {"queue", &limits.queueLength, 0, 100000},
                         {"per_second", &limits.launchesPerSecond, 0, 10000}};
  for (const Limit& limit : known) {
    if (const Field* f = fields->Find(limit.key)) {
      // The number is written through the pointer straight into the actions; a missing or wrong
      // one leaves the default there.
      if (auto v = r.ReadInteger(f->value, limit.key, limit.min, limit.max)) *limit.value = static_cast<int32_t>(*v);
    }
  }
}

// Each action is read on its own, so a mistake in one does not switch off another. The three
// alerts share ReadAlert and differ only in the label and the fields they fill.
void ReadActions(Reading& r, const Value& value, Actions& actions) {
  constexpr std::string_view kKeys[] = {"archive", "email", "sms", "network", "command"};
  auto fields = r.ReadMap(value, "actions", kKeys);
  if (!fields) return;
  if (auto* field = fields->Find("archive")) {
    if (auto archive = r.ReadBool(field->value, "archive")) actions.archive = *archive;
  }
  if (auto* field = fields->Find("email")) {
    ReadAlert(r, field->value, "email", actions.email, actions.emailUsers, actions.emailGroups);
  }
  if (auto* field = fields->Find("sms")) {
    ReadAlert(r, field->value, "sms", actions.sms, actions.smsUsers, actions.smsGroups);
  }
  if (auto* field = fields->Find("network")) {
    ReadAlert(r, field->value, "network", actions.network, actions.networkUsers, actions.networkGroups);
  }
  if (auto* field = fields->Find("command")) ReadCommand(r, *field, actions);
}

// A mistake in one key does not stop the others from being read, so a single pass reports what is
// wrong with the whole rule. Only a value that ReadMap refuses ends it early, before any rule
// exists.
void ReadRule(Reading& r, const Value& value) {
  constexpr std::string_view kKeys[] = {"name",      "description", "kind",          "alert_level", "filter",
                                        "threshold", "suppress",    "schedule_mode", "actions"};
  auto fields = r.ReadMap(value, "a rule", kKeys);
  if (!fields) return;
  // The rule lives on the heap because `names` and `fieldUses` keep its address while it is being
  // read; moving the unique_ptr into the snapshot leaves that address as it is.
  auto rule = std::make_unique<Rule>();
  const Field* nameField = fields->Find("name");
  std::string label = ReadRuleName(r, value, nameField, *rule);
  // A key that is missing has no place of its own, so the message points at the rule's `name` key,
  // or at the start of the rule when it has no name either.
  Spot missingPlace = nameField ? nameField->keyPlace : value.place;

  // The description is read only to have its value checked; it is not stored in the rule.
  if (auto* field = fields->Find("description")) r.ReadText(field->value, "description");
  if (auto* field = fields->Find("kind")) {
    auto kind = r.ReadWord<int32_t>(field->value, "kind",
                                    {{"syslog", kProcessorKindSyslog}, {"w3c", kProcessorKindW3c}});
    // The fields named in the filter and in `by` are later checked against the rows of this kind.
    if (kind) rule->kind = *kind;
  } else {
    r.Error(missingPlace, label + " needs a 'kind' (syslog or w3c)");
  }
  if (auto* field = fields->Find("alert_level")) {
    if (auto level = r.ReadInteger(field->value, "alert_level", kMinAlertLevel, kMaxAlertLevel)) {
      rule->alertLevel = static_cast<int32_t>(*level);
    }
  } else {
    r.Error(missingPlace, label + " needs an 'alert_level' (1 to 5)");
  }
  if (auto* field = fields->Find("filter")) ReadFilter(r, *field, *rule);
  if (auto* field = fields->Find("threshold")) ReadThreshold(r, *field, *rule);
  if (auto* field = fields->Find("suppress")) ReadSuppress(r, *field, *rule);
  // This key is optional: without it the rule keeps its initial mode.
  if (auto* field = fields->Find("schedule_mode")) {
    auto mode = r.ReadWord<int32_t>(field->value, "schedule_mode",
                                    {{"in", kNotModeInSchedule},
                                     {"outside", kNotModeOutsideSchedule},
                                     {"always", kNotModeAlways}});
    if (mode) rule->notMode = *mode;
  }
  if (auto* field = fields->Find("actions")) ReadActions(r, field->value, rule->actions);
  // The rule is entered even after mistakes. `names` and `fieldUses` may already point to it, and
  // dropping it here would leave them pointing at freed memory.
  r.snapshot->rules.push_back(std::move(rule));
}

}  // namespace

void ReadRulesSection(Reading& r, const Fields& top) {
  const Field* section = top.Find("rules");
  if (!section) return;
  // The rules enter the snapshot in the order the file lists them, and a bad rule does not keep
  // the next ones from being read.
  for (const auto& item : r.ReadList(section->value, "rules")) ReadRule(r, item);
}

}  // namespace lp::settings
