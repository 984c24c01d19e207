// The `extract` key of computers, the defaults and rule sets: patterns whose
// named groups become fields of the rows, checked as the engine will compile
// them.
#include <algorithm>

#include "Reading.h"
#include "logicprocessor/common/Utf.h"
#include "logicprocessor/filter/FilterCheck.h"
#include "logicprocessor/rowset/Columns.h"

namespace lp::settings {
namespace {

// Both names are compared as UTF-8 and must match exactly, case included, because the columns hold
// their names in UTF-16. Any kind other than syslog is looked up among the W3C columns.
bool IsTextColumn(int32_t kind, std::string_view name) {
  const auto& columns = kind == kProcessorKindSyslog ? lp::rowset::SyslogColumns() : lp::rowset::W3cColumns();
  return std::any_of(columns.begin(), columns.end(), [&](const lp::rowset::Column& column) {
    return column.type == FieldTypeText && lp::text::ToUtf8(column.name) == name;
  });
}

// The groups of `pattern` as fields: each must be a field name that the rows
// of `kind` do not already have.
bool CheckGroups(Reading& r, const lp::filter::PatternCheck& check, int32_t kind, Spot place, Extractor& out) {
  if (check.groups.empty()) {
    r.Error(place, "extract pattern: has no named group, such as (?P<SRC_IP>[0-9.]+), to make a field of");
    return false;
  }
  const std::vector<std::string> builtIn = ColumnNamesOf(kind);
  // A bad group clears this flag but does not end the loop, so one reading reports every bad group
  // of the pattern. Good groups are still added to `out`; that does no harm, because ReadExtractor
  // drops the whole extractor when the answer is false.
  bool ok = true;
  for (const std::string& group : check.groups) {
    if (!IsFieldName(group)) {
      r.Error(place, "extract pattern: group name " + Quote(group) +
                         " is not a field name (an upper-case letter, then upper-case letters, digits and _)");
      ok = false;
    } else if (std::find(builtIn.begin(), builtIn.end(), group) != builtIn.end()) {
      r.Error(place, "extract pattern: group name " + Quote(group) + " is a field every " +
                         (kind == kProcessorKindSyslog ? "syslog" : "W3C") + " row has already; choose another");
      ok = false;
    } else {
      out.groups.push_back(lp::text::ToUtf16(group));
    }
  }
  return ok;
}

// Builds the extractor apart from the snapshot and enters it only when every part was right, so
// the snapshot never holds a half-read one. The pointer returned does not own the extractor: the
// snapshot does.
const Extractor* ReadExtractor(Reading& r, const Value& value) {
  constexpr std::string_view kKeys[] = {"field", "pattern", "kind"};
  auto fields = r.ReadMap(value, "extract", kKeys);
  if (!fields) return nullptr;
  auto extractor = std::make_unique<Extractor>();
  bool ok = true;
  // The kind is read before the field because the field is looked up among the columns of that
  // kind. Without this key the default of Extractor stands.
  if (auto* field = fields->Find("kind")) {
    auto kind = r.ReadWord<int32_t>(field->value, "extract kind",
                                    {{"syslog", kProcessorKindSyslog}, {"w3c", kProcessorKindW3c}});
    if (kind) extractor->kind = *kind; else ok = false;
  }
  // Leaving out `field` is no mistake: the extractor then keeps the field it was made with.
  if (auto* field = fields->Find("field")) {
    auto name = r.ReadText(field->value, "extract field");
    if (!name) {
      ok = false;
    } else if (!IsTextColumn(extractor->kind, *name)) {
      r.Error(field->value.place, "extract field: " + Quote(*name) + " is not a text field of " +
                                      (extractor->kind == kProcessorKindSyslog ? "syslog" : "W3C") +
                                      " rows (docs/rows.md), such as MESSAGE");
      ok = false;
    } else {
      extractor->field = lp::text::ToUtf16(*name);
    }
  }
  const Field* pattern = fields->Find("pattern");
  if (!pattern) {
    r.Error(value.place, "extract: expected a 'pattern' with named groups");
    return nullptr;
  }
  auto text = r.ReadText(pattern->value, "extract pattern");
  if (!text) return nullptr;
  // The pattern is checked as UTF-8, and the same check yields the group names used below. UTF-16
  // is only the form the snapshot stores.
  const lp::filter::PatternCheck check = lp::filter::CheckExtractorPattern(*text);
  if (!check.error.empty()) {
    r.Error(pattern->value.place, "extract pattern: not a valid regular expression (RE2 syntax): " + check.error);
    return nullptr;
  }
  // CheckGroups stands before `!ok` on purpose: in the other order a mistake in `kind` or `field`
  // would skip it, and the mistakes in the group names would stay unreported.
  if (!CheckGroups(r, check, extractor->kind, pattern->value.place, *extractor) || !ok) return nullptr;
  extractor->pattern = lp::text::ToUtf16(*text);
  r.snapshot->extractors.push_back(std::move(extractor));
  return r.snapshot->extractors.back().get();
}

}  // namespace

std::optional<std::vector<const Extractor*>> ReadExtractors(Reading& r, const Value& value) {
  std::vector<const Extractor*> extractors;
  bool ok = true;
  if (value.node.IsSequence()) {
    for (const Value& item : r.ReadList(value, "extract")) {
      const Extractor* extractor = ReadExtractor(r, item);
      // A failed item is remembered while the rest are still read, so that mistakes in later items
      // are reported in the same pass.
      if (extractor) extractors.push_back(extractor); else ok = false;
    }
  } else if (const Extractor* extractor = ReadExtractor(r, value)) {
    extractors.push_back(extractor);
  } else {
    ok = false;
  }
  // One bad extractor refuses the whole list, which a caller can tell from an empty list. The good
  // ones of a refused list remain in the snapshot.
  if (!ok) return std::nullopt;
  return extractors;
}

}  // namespace lp::settings
