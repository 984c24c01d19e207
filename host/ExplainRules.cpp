/*
 * Writes the parts of the explain report that need the row itself: what extractors wrote into it,
 * why a filter turned it down, and which keys a threshold or suppression counts it under.
 * Extractors come first, because they change the row in place and the filter and key texts are
 * read from that same row afterwards. Failures of an extractor or of the filter explanation become
 * lines of the report, so the run goes on to the engine's dry run.
 */
#include "ExplainRules.h"

#include <algorithm>
#include <exception>
#include <string_view>

#include "logicprocessor/Filter.h"
#include "logicprocessor/common/Utf.h"
#include "logicprocessor/filter/FilterCheck.h"
#include "logicprocessor/rowset/Columns.h"
#include "logicprocessor/common/Released.h"

namespace lp::host {
namespace {

std::string U8(const char16_t* text) { return text == nullptr ? std::string() : lp::text::ToUtf8(text); }

// An unknown column reads as "", the same as an empty text. Dates all read as one fixed text, so
// comparing two results cannot reveal a changed date.
std::string FieldValue(lp::rowset::Rowset& rowset, lp::rowset::Row& row, std::u16string_view name) {
  const int32_t column = rowset.GetColumnIndex(std::u16string(name).c_str());
  if (column < 0) return "";
  switch (rowset.GetColumnType(column)) {
    case FieldTypeText: return lp::text::ToUtf8(row.TextView(column));
    case FieldTypeInteger: return std::to_string(row.GetFieldInteger(column));
    default: return "(a date)";
  }
}

}  // namespace

void ExplainExtractors(IRulesSettings& settings, const std::u16string& computer, int32_t kind,
                       lp::rowset::Rowset& rowset, lp::rowset::Row& row, std::ostream& out) {
  Released<ExtractorList> list(settings.GetExtractors(computer.c_str(), kind));
  // Without a list nothing is printed, not even the heading.
  if (list == nullptr) return;
  out << "extractors of " << U8(computer.c_str()) << " (" << list->GetCount() << "):\n";
  for (uint32_t i = 0; i < list->GetCount(); ++i) {
    out << "  " << (i + 1) << ". on " << U8(list->GetField(i)) << ": ";
    try {
      Released<IFieldExtractor> extractor(CreateFieldExtractor(list->GetField(i), list->GetPattern(i)));
      // What the row held before, to show only what this extractor gave.
      std::vector<std::pair<std::u16string, std::string>> before;
      // Extractor fields are looked for after the built-in columns, so the snapshot starts at the
      // index equal to the built-in count. A change to a built-in column is not reported.
      const size_t builtIn = (kind == kProcessorKindSyslog ? lp::rowset::SyslogColumns() : lp::rowset::W3cColumns()).size();
      for (int32_t c = static_cast<int32_t>(builtIn); c < rowset.GetColumnCount(); ++c) {
        before.emplace_back(rowset.GetColumnName(c), FieldValue(rowset, row, rowset.GetColumnName(c)));
      }
      // The extractor writes to the live row, so the next one in the list works on what this one
      // left.
      const int32_t written = extractor->Extract(&row);
      extractor.reset();
      if (written == 0) {
        out << "no match\n";
        continue;
      }
      std::string given;
      for (const auto& [name, old] : before) {
        std::string now = FieldValue(rowset, row, name);
        // A field rewritten with the text it already had counts as unchanged, even though the
        // extractor matched.
        if (now == old) continue;
        given += (given.empty() ? "" : ", ") + lp::text::ToUtf8(name) + "=\"" + now + "\"";
      }
      out << "matched, " << (given.empty() ? "its fields unchanged" : given) << "\n";
    } catch (const std::exception& error) {
      out << "failed: " << error.what() << "\n";
    }
  }
}

void ExplainFilterFailure(IFilterDefinition& definition, lp::rowset::Row& row, std::ostream& out) {
  const char16_t* expression = definition.GetExpression();
  if (expression == nullptr) return;
  try {
    const std::string why = lp::filter::ExplainFilterVerdict(expression, &row);
    if (!why.empty()) out << "     why: " << why << "\n";
  } catch (const std::exception& error) {
    out << "     why: the row could not be read: " << error.what() << "\n";
  }
}

std::string DescribeKey(const char16_t* fields, lp::rowset::Rowset& rowset, lp::rowset::Row& row) {
  std::string text;
  // A null list gives an empty key, which ExplainThreshold words as one count for the whole rule.
  std::u16string_view rest = fields != nullptr ? fields : u"";
  while (!rest.empty()) {
    const size_t comma = rest.find(u',');
    // For "SRC_IP,USER" the comma is at 6: SRC_IP is taken, 7 characters are dropped, and USER is
    // left. With no further comma, substr takes the whole rest and the loop ends. Names are not
    // trimmed, so a space after a comma becomes part of the name.
    const std::u16string_view name = rest.substr(0, comma);
    text += (text.empty() ? "" : ", ") + lp::text::ToUtf8(name) + "=\"" + FieldValue(rowset, row, name) + "\"";
    if (comma == std::u16string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return text;
}

int32_t ExplainThreshold(RuleDefinition& rule, lp::rowset::Rowset& rowset, lp::rowset::Row& row,
                         std::ostream& out) {
  int32_t repeat = 1;
  if (rule.IsThresholdEnabled()) {
    // A count of 0 or less still feeds the line once. With 5, ShowEngine adds 4 rows to the one
    // already in the rowset.
    repeat = std::max(1, rule.GetThresholdCount());
    out << "     threshold: " << rule.GetThresholdCount() << " rows within " << rule.GetThresholdInterval() << " s ("
        << (rule.GetThresholdCounting() == RuleDefinition::kThresholdCountsReached
                ? "every row that reaches the rule counts"
                : "rows the rule matches count")
        << (rule.KeepsHeldRows() ? "; rows held back are archived" : "; rows held back are discarded") << ")\n";
    const std::string key = DescribeKey(rule.GetThresholdKeyFields(), rowset, row);
    out << "     threshold key: " << (key.empty() ? "one count for the rule" : key) << "; this line counts 1 of "
        << rule.GetThresholdCount() << (key.empty() ? "" : " for its key")
        << "; the dry run below feeds it " << repeat << " times so the rule fires\n";
  }
  // Suppression is only described; it leaves the repeat count as the threshold set it.
  if (rule.GetSuppressInterval() > 0) {
    const std::string key = DescribeKey(rule.GetSuppressKeyFields(), rowset, row);
    out << "     suppress: once fired" << (key.empty() ? "" : " for " + key) << ", no alert or command for "
        << rule.GetSuppressInterval() << " s (rows still archived)\n";
  }
  return repeat;
}

}  // namespace lp::host
