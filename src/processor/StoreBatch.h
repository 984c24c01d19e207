// Archiving one batch into the shared recordset of its kind.
#pragma once

#include "logicprocessor/EventRowset.h"
#include "processor/LogicProcessorInst.h"

namespace lp {

// Hands `rowset` to the archive recordset of the processor's kind (several
// processors may store at once), then calls the rowset's ArchiveDone,
// whatever the store gave. Never raises: failures are logged.
void StoreBatch(LogicProcessorInst& processor, EventRowset& rowset) noexcept;

}  // namespace lp
