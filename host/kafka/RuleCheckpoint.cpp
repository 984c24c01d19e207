/*
 * Carries rule state between the engine and the archive. The constructor registers a callback;
 * when a batch is stored, it collects the computers named in the rows, exports the state of each
 * as text, cuts that text by rule and returns one row per piece. Restore goes the other way,
 * joining a computer's pieces before the import. The input the rows are filed under is the string
 * last given to ReadingFrom, held by pointer, so it must be set before a store and stay alive
 * through it.
 */
#include "kafka/RuleCheckpoint.h"

#include <map>
#include <set>
#include <vector>

#include "logicprocessor/common/Utf.h"

namespace lp::host {
namespace {

// The engine's text gives each rule a section that starts with the line
// "rule LENGTH:NAME" (keys are written in hexadecimal, so no key holds a line
// that starts so); the sections, by rule name.
std::vector<std::pair<std::u16string, std::u16string>> Sections(std::u16string_view text) {
  std::vector<std::pair<std::u16string, std::u16string>> sections;
  size_t at = 0;
  while (at < text.size()) {
    // The newline before the next header stays with the section it ends, so Restore can join
    // sections without adding separators.
    size_t end = text.find(u"\nrule ", at);
    end = end == std::u16string_view::npos ? text.size() : end + 1;
    const std::u16string_view section = text.substr(at, end - at);
    const size_t colon = section.find(u':');
    // In "rule 3:ssh" the colon is at 6, the digits from 5 give length 3, and the name is "ssh". A
    // header without a digit ends the loop; sections found before it are kept.
    if (section.substr(0, 5) != u"rule " || colon == std::u16string_view::npos || colon < 6) break;
    size_t length = 0;
    for (char16_t c : section.substr(5, colon - 5)) length = length * 10 + static_cast<size_t>(c - u'0');
    sections.emplace_back(std::u16string(section.substr(colon + 1, length)), std::u16string(section));
    at = end;
  }
  return sections;
}

}  // namespace

RuleCheckpoint::RuleCheckpoint(const std::string& archiveUrl, Engine& engine_)
    : engine(engine_), store(lp::archive::RuleStateStore::Open(archiveUrl)) {
  ProcessorsChanged();
  source = [this](EventRowset& rows) { return StateOf(rows); };
  // The archive is given the address of a member, so the destructor has to withdraw it before that
  // member is gone.
  lp::archive::SetRuleStateSource(&source);
}

RuleCheckpoint::~RuleCheckpoint() { lp::archive::SetRuleStateSource(nullptr); }

void RuleCheckpoint::ProcessorsChanged() {
  processorId = engine.SyslogProcessor(0);
  processor = GetLogicProcessor(processorId);
}

std::vector<lp::archive::RuleStateRow> RuleCheckpoint::StateOf(EventRowset& rows) {
  std::vector<lp::archive::RuleStateRow> out;
  if (current == nullptr || processor == nullptr) return out;
  const int32_t column = rows.GetColumnIndex(u"SOURCE_COMPUTER");
  if (column < 0) return out;
  std::set<std::u16string> computers;  // as the engine resolved them
  for (int32_t i = 0; i < rows.GetRowCount(); ++i) {
    EventRow* row = rows.GetRow(i);
    computers.emplace(row->GetFieldText(column), static_cast<size_t>(row->GetFieldTextLength(column)));
  }
  for (const std::u16string& computer : computers) {
    const std::string name = lp::text::ToUtf8(computer);
    for (const auto& [rule, state] : Sections(processor->ExportRuleState(computer.c_str()))) {
      out.push_back({name, lp::text::ToUtf8(rule), *current, lp::text::ToUtf8(state)});
    }
  }
  saved += out.size();
  return out;
}

size_t RuleCheckpoint::Restore(const std::string& input) {
  std::map<std::string, std::string> byComputer;
  for (const lp::archive::RuleStateRow& row : store->Load(input)) byComputer[row.computer] += row.state;
  size_t restored = 0;
  for (const auto& [computer, state] : byComputer) {
    restored += engine.ImportRuleState(processorId, lp::text::ToUtf16(computer), lp::text::ToUtf16(state)) ? 1 : 0;
  }
  return restored;
}

}  // namespace lp::host
