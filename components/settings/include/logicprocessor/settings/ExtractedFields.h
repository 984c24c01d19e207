// The fields the configuration in force takes from the rows' texts
// (`extract` of computers, the defaults and rule sets). A host makes its
// rowsets with these columns after the columns of docs/rows.md, so that the
// engine can write the fields and the archive keeps them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "logicprocessor/Export.h"

namespace lp::settings {

// The names of the fields extractors give the rows of `kind`, each once
// (rule sets' first, then the defaults', then the computers'); empty when no
// configuration is in force.
LP_COMPONENT_API std::vector<std::u16string> ExtractedFieldNames(int32_t kind);

}  // namespace lp::settings
