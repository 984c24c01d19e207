// IFieldExtractor over one RE2 pattern with named groups.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "logicprocessor/Filter.h"

namespace lp::filter {

// The options every extractor pattern is compiled with (and checked with).
RE2::Options ExtractorOptions();

class FieldExtractor final : public IFieldExtractor {
 public:
  // Raises std::invalid_argument for a pattern RE2 refuses or without a named group.
  FieldExtractor(std::u16string field, std::u16string_view pattern);

  int32_t Extract(EventRow* row) override;
  void Release() override;

 private:
  ~FieldExtractor() = default;
  void Bind(EventRow* row);

  std::u16string field_;
  std::unique_ptr<RE2> regex_;
  std::vector<std::u16string> groupNames_;  // by group number - 1; empty: unnamed
  std::vector<int32_t> groupColumns_;        // per group, -1: unnamed or not in the row
  std::vector<re2::StringPiece> matches_;    // reused per row
  int32_t fieldColumn_ = -1;
  uint64_t layoutId_ = 0;
  bool bound_ = false;
  std::string utf8_;            // the field's text, reused per row
  std::u16string groupText_;    // a group's text, reused per row
};

}  // namespace lp::filter
