// A C++ host that builds on the components' own headers, as the docs tell an
// embedding host to: the configuration loader and the concrete rowset.
#include <logicprocessor/LogicProcessor.h>
#include <logicprocessor/rowset/Columns.h>
#include <logicprocessor/rowset/Rowset.h>
#include <logicprocessor/settings/Configuration.h>

int main() {
  lp::rowset::Rowset rowset(lp::rowset::SyslogColumns());
  return rowset.GetColumnIndex(u"MESSAGE") >= 0 && lp::settings::FormatConfigErrors({}).empty() ? 0 : 1;
}
