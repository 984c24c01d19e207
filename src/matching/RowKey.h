// The key of a row for a keyed threshold or suppression: the texts of a list
// of fields, read through columns resolved once per row layout.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "logicprocessor/EventRowset.h"

namespace lp {

class RowKey {
 public:
  // `fields`: names joined by "," (the settings contract's field lists);
  // blanks around a name are ignored. Empty: no field, every row has one key.
  void SetFields(std::u16string_view fields);
  bool Empty() const { return fields_.empty(); }
  const std::vector<std::u16string>& Fields() const { return fields_; }

  // Writes the key of `row` into `key`: for each field its text (an integer
  // in decimal; a field the row lacks, the empty text), each preceded by its
  // length so that no two lists of texts give the same key.
  void Build(EventRow& row, std::u16string& key);

 private:
  void Bind(EventRow& row);
  void AppendText(EventRow& row, size_t field, std::u16string& out);

  std::vector<std::u16string> fields_;
  std::vector<int32_t> columns_;  // per field, -1 when the layout lacks it
  uint64_t layout_ = 0;
  bool bound_ = false;
};

}  // namespace lp
