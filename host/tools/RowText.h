// A field of a row as people read it (`explain`, `test`): texts as they are,
// integers in decimal, date-times as "YYYY-MM-DD HH:MM:SS".
#pragma once

#include <cstdint>
#include <string>

#include "logicprocessor/rowset/Rowset.h"

namespace lp::tools {

std::string FieldDisplay(lp::rowset::Rowset& rowset, lp::rowset::Row& row, int32_t column);

}  // namespace lp::tools
