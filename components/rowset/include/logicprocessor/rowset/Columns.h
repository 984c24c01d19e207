// The column lists of the host's rows (docs/rows.md), in order.
#pragma once

#include <vector>

#include "logicprocessor/Export.h"
#include "logicprocessor/rowset/Rowset.h"

namespace lp::rowset {

// Columns of a syslog row: VOQ_ID, RECEIVED_AT, DATE, TIME, SOURCE_COMPUTER, ...
LP_COMPONENT_API const std::vector<Column>& SyslogColumns();
// Columns of a W3C row: VOQ_ID, RECEIVED_AT, DATE, TIME, SOURCE_COMPUTER, S_SITENAME, ...
LP_COMPONENT_API const std::vector<Column>& W3cColumns();

}  // namespace lp::rowset
