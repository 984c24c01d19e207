#include "kafka/RuleCheckpoint.h"

#include <iostream>
#include <vector>

#include "logicprocessor/common/Utf.h"

namespace lp::host {
namespace {

// The engine's text gives each rule a section that starts with the line
// "rule LENGTH:NAME"; the sections, by rule name.
std::vector<std::pair<std::u16string, std::u16string>> Sections(const std::u16string& text) {
  std::vector<std::pair<std::u16string, std::u16string>> sections;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(u"\nrule ", at);
    end = end == std::u16string::npos ? text.size() : end + 1;
    const std::u16string_view section(text.data() + at, end - at);
    const size_t colon = section.find(u':');
    if (section.substr(0, 5) != u"rule " || colon == std::u16string_view::npos) break;  // not the engine's form
    const size_t length = std::stoul(lp::text::ToUtf8(section.substr(5, colon - 5)));
    sections.emplace_back(std::u16string(section.substr(colon + 1, length)), std::u16string(section));
    at = end;
  }
  return sections;
}

}  // namespace

RuleCheckpoint::RuleCheckpoint(const std::string& archiveUrl, Engine& engine_)
    : engine(engine_), store(lp::archive::RuleStateStore::Open(archiveUrl)) {}

void RuleCheckpoint::Saw(const std::string& input, lp::rowset::Rowset& rows) {
  const int32_t column = rows.GetColumnIndex(u"SOURCE_COMPUTER");
  if (column < 0) return;
  std::set<std::u16string>& names = touched[input];
  for (int32_t i = 0; i < rows.GetRowCount(); ++i) names.emplace(rows.MutableRow(i).TextView(column));
}

void RuleCheckpoint::Save(const std::string& input) {
  auto it = touched.find(input);
  if (it == touched.end() || it->second.empty()) return;
  std::vector<lp::archive::RuleStateRow> rows;
  const int32_t processor = engine.SyslogProcessor(0);
  for (const std::u16string& computer : it->second) {
    const std::string name = lp::text::ToUtf8(computer);
    for (const auto& [rule, state] : Sections(engine.ExportRuleState(processor, computer))) {
      rows.push_back({name, lp::text::ToUtf8(rule), input, lp::text::ToUtf8(state)});
    }
  }
  try {
    store->Store(rows);
    saved += rows.size();
    it->second.clear();
  } catch (const std::exception& error) {
    if (failures++ == 0) {
      std::cerr << "logicprocessor: kafka: the rule state of " << input.substr(6) << " was not checkpointed: "
                << error.what() << " (said once; counted, tried again with the next batch)" << std::endl;
    }
  }
}

size_t RuleCheckpoint::Restore(const std::string& input) {
  std::map<std::string, std::string> byComputer;
  for (const lp::archive::RuleStateRow& row : store->Load(input)) byComputer[row.computer] += row.state;
  const int32_t processor = engine.SyslogProcessor(0);
  size_t restored = 0;
  for (const auto& [computer, state] : byComputer) {
    restored += engine.ImportRuleState(processor, lp::text::ToUtf16(computer), lp::text::ToUtf16(state)) ? 1 : 0;
  }
  return restored;
}

}  // namespace lp::host
