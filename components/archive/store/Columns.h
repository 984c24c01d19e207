// Checking the columns of a batch against what a table may take.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/Batch.h"
#include "store/Schema.h"

namespace lp::store {

// The columns of `batch` as identifiers. Raises std::invalid_argument for a
// name that is not a valid identifier, a name given twice, the key column
// "ID", a type that is not a field type, or a batch without columns.
std::vector<ColumnDef> BatchColumns(Batch& batch, const std::string& table);

// Whether `batch` has exactly the columns `layout` remembers (names and types, in order).
bool SameColumns(Batch& batch, const std::vector<std::pair<std::u16string, int32_t>>& layout);
// The columns of `batch`, for SameColumns.
std::vector<std::pair<std::u16string, int32_t>> ColumnLayout(Batch& batch);

}  // namespace lp::store
