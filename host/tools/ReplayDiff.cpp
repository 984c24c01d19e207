/*
 * Collects two runs batch by batch and reports where they differ. In the first run AddBatch stores
 * one mark per row. After StartNewRun it matches each row by its index within its kind against
 * those marks and gathers rule changes at once. Alerts and commands are only counted per run, and
 * the two counts are compared when a report is written. Feed every batch of the first run, call
 * StartNewRun once, then feed the second. Check SameRows before relying on a report, because rows
 * that do not match are left out of the rule changes.
 */
#include "ReplayDiff.h"

#include <algorithm>
#include <set>

#include "CaseCheck.h"
#include "QuotedText.h"
#include "logicprocessor/common/Utf.h"

namespace lp::tools {
namespace {

constexpr size_t kExampleLength = 240;

std::string Json(std::string_view text) { return QuotedText(text); }

// For the text report only; the JSON report writes a missing rule as an empty string.
std::string Shown(const std::string& rule) { return rule.empty() ? "(none)" : rule; }

// Keys of either run with their two counts, where they differ.
template <typename Visit>
void EachDifference(const std::map<std::tuple<std::string, std::string, std::string>, uint64_t> (&runs)[2],
                    Visit visit) {
  // The union of both runs' keys, so that a key seen in one run only is visited too, with 0 for
  // the other. The set also makes the output order fixed: by rule, then computer, then type or
  // command.
  std::set<std::tuple<std::string, std::string, std::string>> keys;
  for (const auto& run : runs) {
    for (const auto& [key, count] : run) keys.insert(key);
  }
  for (const auto& key : keys) {
    auto count = [&](int r) {
      auto it = runs[r].find(key);
      return it == runs[r].end() ? uint64_t{0} : it->second;
    };
    if (count(0) != count(1)) visit(key, count(0), count(1));
  }
}

// The counts are unsigned, so the smaller is taken from the larger and the sign is written by
// hand: 5 -> 3 gives "-2", where 3 - 5 would wrap around.
std::string Signed(uint64_t before, uint64_t after) {
  return after >= before ? "+" + std::to_string(after - before) : "-" + std::to_string(before - after);
}

}  // namespace

// Id 0 is kept for the empty name, which names[0] holds from the start, so the first real name
// gets 1. Ids last across both runs, which lets AddBatch compare rules by number.
uint32_t ReplayDiff::Intern(std::u16string_view name) {
  if (name.empty()) return 0;
  auto it = ids.find(name);
  if (it != ids.end()) return it->second;
  const auto id = static_cast<uint32_t>(names.size());
  names.push_back(lp::text::ToUtf8(name));
  ids.emplace(std::u16string(name), id);
  return id;
}

// Run 0 stores marks, run 1 compares with them; the number also selects the map that alerts and
// commands are counted in.
void ReplayDiff::StartNewRun() { run = 1; }

void ReplayDiff::AddBatch(lp::rowset::Rowset& rows, std::string_view alertXml, const CommandLookup& lookup,
                          const std::map<std::pair<std::u16string, std::u16string>, int64_t>& suppressed) {
  // This column alone decides the kind of the whole batch.
  const bool w3c = rows.GetColumnIndex(u"CS_URI_STEM") >= 0;
  const int32_t ruleColumn = rows.GetColumnIndex(u"RULE_NAME");
  const int32_t computerColumn = rows.GetColumnIndex(u"SOURCE_COMPUTER");
  const int32_t messageColumn = rows.GetColumnIndex(u"MESSAGE");
  std::map<std::pair<std::u16string, std::string>, FiredCommand> known;  // per batch: settings are fixed in a run
  for (int32_t i = 0; i < rows.GetRowCount(); ++i) {
    lp::rowset::Row& row = rows.MutableRow(i);
    const std::u16string_view message = row.TextView(messageColumn);
    const Mark mark{Intern(row.TextView(ruleColumn)), static_cast<uint32_t>(std::hash<std::u16string_view>{}(message))};
    // Refers into `names`, which Intern may reallocate. It holds because the next Intern call
    // comes with the next row.
    const std::string& rule = names[mark.rule];
    // A discarded row that carries a rule name still takes part in the rule comparison below, but
    // launches no command.
    const bool fired = mark.rule != 0 && !rows.IsRowDiscarded(i);
    const std::u16string_view computer = row.TextView(computerColumn);
    if (fired) {
      // The command is looked up once per computer and rule in a batch, however many rows fired.
      auto it = known.find({std::u16string(computer), rule});
      if (it == known.end()) {
        it = known.emplace(std::pair(std::u16string(computer), rule), lookup(std::u16string(computer), w3c, rule)).first;
      }
      if (it->second.runs) ++commands[run][{rule, lp::text::ToUtf8(computer), it->second.command}];
    }
    std::vector<Mark>& old = oldMarks[w3c ? 1 : 0];
    if (run == 0) {
      old.push_back(mark);
      continue;
    }
    // The index advances for mismatched rows as well, so one differing message does not shift the
    // rows after it.
    const uint64_t index = newRows[w3c ? 1 : 0]++;
    // Checked in this order because the second run may have more rows than the first. Such a row
    // has no partner and, like one with another message, only sets the flag.
    if (index >= old.size() || old[index].digest != mark.digest) {
      mismatch = true;
      continue;
    }
    if (old[index].rule == mark.rule) continue;
    Change& change = changes[{old[index].rule, mark.rule}];
    ++change.count;
    // Examples stop at the limit while the count goes on.
    if (change.examples.size() < examples) {
      std::string example = lp::text::ToUtf8(computer) + ": " + lp::text::ToUtf8(message);
      if (example.size() > kExampleLength) example = example.substr(0, kExampleLength) + "...";
      change.examples.push_back(std::move(example));
    }
  }
  // The loop above counted every fired row as a launch; here the held-back ones are taken off
  // again. With 5 fired and 2 suppressed, 3 remain. A pair with no fired row in this batch is not
  // in `known` and is skipped, and the subtraction stops at 0 since the count is unsigned.
  for (const auto& [key, count] : suppressed) {
    const std::string rule = lp::text::ToUtf8(key.second);
    auto it = known.find({key.first, rule});
    if (it == known.end() || !it->second.runs) continue;
    uint64_t& launched = commands[run][{rule, lp::text::ToUtf8(key.first), it->second.command}];
    launched -= std::min<uint64_t>(launched, static_cast<uint64_t>(count));
  }
  for (const Alert& alert : ParseAlerts(alertXml)) {
    // Without a tab the whole body is taken as the rule, and the computer stays empty.
    const size_t tab = alert.body.find('\t');
    const std::string rule = alert.body.substr(0, tab);
    const std::string computer = tab == std::string::npos ? std::string() : alert.body.substr(tab + 1);
    ++alerts[run][{rule, computer, alert.type}];
  }
}

bool ReplayDiff::SameRows() const {
  // The counts are needed besides the flag: a second run that ends early sets no mismatch, as its
  // missing rows are never looked at.
  return !mismatch && newRows[0] == oldMarks[0].size() && newRows[1] == oldMarks[1].size();
}

void ReplayDiff::WriteText(std::ostream& out, const std::string& oldName, const std::string& newName) const {
  uint64_t changed = 0;
  for (const auto& [pair, change] : changes) changed += change.count;
  out << "replay: " << Rows() << " rows (" << oldMarks[0].size() << " syslog, " << oldMarks[1].size()
      << " W3C), " << oldName << " -> " << newName << "\n";
  out << "rows whose rule changes: " << changed << "\n";
  std::vector<std::pair<std::pair<uint32_t, uint32_t>, const Change*>> sorted;
  for (const auto& [pair, change] : changes) sorted.emplace_back(pair, &change);
  // Largest change first; equal counts keep the map's order, which follows the ids and so the
  // order in which rule names first appeared.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second->count > b.second->count; });
  for (const auto& [pair, change] : sorted) {
    out << "  " << Shown(names[pair.first]) << " -> " << Shown(names[pair.second]) << ": " << change->count << "\n";
    for (const std::string& e : change->examples) out << "      " << e << "\n";
  }
  out << "alerts gained and lost:\n";
  bool any = false;
  EachDifference(alerts, [&](const Key& k, uint64_t before, uint64_t after) {
    out << "  " << std::get<2>(k) << " of " << Shown(std::get<0>(k)) << " on " << std::get<1>(k) << ": " << before
        << " -> " << after << " (" << Signed(before, after) << ")\n";
    any = true;
  });
  if (!any) out << "  none\n";
  out << "commands gained and lost:\n";
  any = false;
  EachDifference(commands, [&](const Key& k, uint64_t before, uint64_t after) {
    out << "  " << std::get<2>(k) << " (" << std::get<0>(k) << " on " << std::get<1>(k) << "): " << before << " -> "
        << after << " (" << Signed(before, after) << ")\n";
    any = true;
  });
  if (!any) out << "  none\n";
}

void ReplayDiff::WriteJson(std::ostream& out, const std::string& oldName, const std::string& newName) const {
  out << "{\"old\": " << Json(oldName) << ", \"new\": " << Json(newName) << ", \"rows\": " << Rows()
      << ", \"syslog_rows\": " << oldMarks[0].size() << ", \"w3c_rows\": " << oldMarks[1].size()
      << ",\n \"rule_changes\": [";
  // The first entry gets only a line break and later ones a comma before it, so an empty list
  // stays valid JSON.
  const char* separator = "\n  ";
  for (const auto& [pair, change] : changes) {
    out << separator << "{\"old_rule\": " << Json(names[pair.first]) << ", \"new_rule\": " << Json(names[pair.second])
        << ", \"rows\": " << change.count << ", \"examples\": [";
    for (size_t i = 0; i < change.examples.size(); ++i) out << (i ? ", " : "") << Json(change.examples[i]);
    out << "]}";
    separator = ",\n  ";
  }
  out << "],\n \"alerts\": [";
  separator = "\n  ";
  EachDifference(alerts, [&](const Key& k, uint64_t before, uint64_t after) {
    out << separator << "{\"rule\": " << Json(std::get<0>(k)) << ", \"computer\": " << Json(std::get<1>(k))
        << ", \"type\": " << Json(std::get<2>(k)) << ", \"old\": " << before << ", \"new\": " << after << "}";
    separator = ",\n  ";
  });
  out << "],\n \"commands\": [";
  separator = "\n  ";
  EachDifference(commands, [&](const Key& k, uint64_t before, uint64_t after) {
    out << separator << "{\"rule\": " << Json(std::get<0>(k)) << ", \"computer\": " << Json(std::get<1>(k))
        << ", \"command\": " << Json(std::get<2>(k)) << ", \"old\": " << before << ", \"new\": " << after << "}";
    separator = ",\n  ";
  });
  out << "]}\n";
}

}  // namespace lp::tools
