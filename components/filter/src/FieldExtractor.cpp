/*
 * Runs a regular expression over one text field of a row and writes what its named groups matched
 * into the fields of the same names. The constructor compiles the pattern and lists the groups;
 * Extract then binds columns when the layout changes, matches a UTF-8 copy of the text and writes
 * the groups back. The buffers are reused from row to row, so one extractor serves one call at a
 * time.
 */
#include "FieldExtractor.h"

#include <stdexcept>

#include "logicprocessor/Types.h"
#include "logicprocessor/common/Utf.h"
#include "logicprocessor/filter/FilterCheck.h"

namespace lp::filter {

// RE2's own logging is off because both users of these options pass the error text on themselves.
RE2::Options ExtractorOptions() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

FieldExtractor::FieldExtractor(std::u16string field, std::u16string_view pattern)
    : field_(std::move(field)),
      regex_(std::make_unique<RE2>(lp::text::ToUtf8(pattern), ExtractorOptions())) {
  if (!regex_->ok()) {
    throw std::invalid_argument("extractor pattern does not compile: " + regex_->error());
  }
  const int groups = regex_->NumberOfCapturingGroups();
  groupNames_.resize(static_cast<size_t>(groups));
  for (const auto& [name, index] : regex_->NamedCapturingGroups()) {
    // RE2 numbers groups from 1. In (\d+) (?P<USER>\w+) USER is group 2 and lands at index 1,
    // while index 0 stays empty.
    groupNames_[static_cast<size_t>(index - 1)] = lp::text::ToUtf16(name);
  }
  if (regex_->NamedCapturingGroups().empty()) {
    throw std::invalid_argument("extractor pattern has no named group (?P<NAME>...)");
  }
  groupColumns_.assign(groupNames_.size(), -1);
  // One more than the groups: element 0 receives the whole match.
  matches_.resize(groupNames_.size() + 1);
}

void FieldExtractor::Bind(EventRow* row) {
  const uint64_t layout = row->GetLayoutId();
  // bound_ is tested too, so that a first row whose layout id is 0 is still resolved.
  if (bound_ && layout == layoutId_) return;
  fieldColumn_ = row->GetColumnIndex(field_.c_str());
  // A source field that is not text counts as absent, and Extract then answers 0.
  if (fieldColumn_ >= 0 && row->GetFieldType(fieldColumn_) != FieldTypeText) fieldColumn_ = -1;
  for (size_t i = 0; i < groupNames_.size(); ++i) {
    groupColumns_[i] = -1;
    if (groupNames_[i].empty()) continue;
    const int32_t column = row->GetColumnIndex(groupNames_[i].c_str());
    if (column >= 0 && row->GetFieldType(column) == FieldTypeText) groupColumns_[i] = column;
  }
  layoutId_ = layout;
  bound_ = true;
}

// Answers the number of groups written, 0 when nothing matched.
int32_t FieldExtractor::Extract(EventRow* row) {
  Bind(row);
  if (fieldColumn_ < 0) return 0;
  const char16_t* text = row->GetFieldText(fieldColumn_);
  const int32_t length = row->GetFieldTextLength(fieldColumn_);
  utf8_.clear();
  lp::text::AppendUtf8(std::u16string_view(text, static_cast<size_t>(length)), utf8_);
  if (!regex_->Match(utf8_, 0, utf8_.size(), RE2::UNANCHORED, matches_.data(),
                     static_cast<int>(matches_.size()))) {
    return 0;
  }
  int32_t written = 0;
  for (size_t i = 0; i < groupColumns_.size(); ++i) {
    // The pieces point into utf8_, which must stay unchanged until the loop ends. A group that
    // matched the empty text has non-null data and is written as "".
    const re2::StringPiece& group = matches_[i + 1];
    if (groupColumns_[i] < 0 || group.data() == nullptr) continue;  // not a field, or took no part
    groupText_.clear();
    lp::text::AppendUtf16(std::string_view(group.data(), group.size()), groupText_);
    row->SetFieldTextByName(groupText_.c_str(), groupNames_[i].c_str());
    ++written;
  }
  return written;
}

void FieldExtractor::Release() { delete this; }

PatternCheck CheckExtractorPattern(std::string_view pattern) {
  PatternCheck check;
  RE2 regex(pattern, ExtractorOptions());
  if (!regex.ok()) {
    check.error = regex.error();
    return check;
  }
  std::vector<std::string> byIndex(static_cast<size_t>(regex.NumberOfCapturingGroups()));
  // Collected by group number first, so the names are reported in pattern order and not in the
  // map's alphabetical order.
  for (const auto& [name, index] : regex.NamedCapturingGroups()) byIndex[static_cast<size_t>(index - 1)] = name;
  for (std::string& name : byIndex) {
    if (!name.empty()) check.groups.push_back(std::move(name));
  }
  return check;
}

}  // namespace lp::filter

IFieldExtractor* CreateFieldExtractor(const char16_t* field, const char16_t* pattern) {
  if (field == nullptr || pattern == nullptr) throw std::invalid_argument("extractor: no field or no pattern");
  return new lp::filter::FieldExtractor(field, pattern);
}
