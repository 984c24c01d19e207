// Archiving one batch into the shared recordset of its kind.
#pragma once

#include "logicprocessor/EventRowset.h"
#include "processor/LogicProcessorInst.h"

namespace lp {

// Hands `rowset` to the archive recordset of the processor's kind under that
// kind's archive lock, then calls the rowset's ArchiveDone, after the lock is
// released, whatever the store gave. Never raises: failures are logged.
void StoreBatch(LogicProcessorInst& processor, EventRowset& rowset) noexcept;

}  // namespace lp
