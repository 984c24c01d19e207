#include "processor/StoreBatch.h"

#include <atomic>
#include <exception>

#include "logicprocessor/common/Utf.h"

#include "log/Log.h"
#include "module/ModuleObjects.h"
#include "processor/SharedConnection.h"

namespace lp {
namespace {

struct ArchiveKind {
  std::atomic<ArchiveRecordset*>& recordset;
  const char16_t* storingMessage;
  const char16_t* errorMessage;
  const char16_t* missingMessage;
};

ArchiveKind KindOf(const LogicProcessorInst& processor) {
  SharedConnection& connection = TheSharedConnection();
  if (processor.kind == kSyslogProcessor) {
    return {connection.syslogRecordset,
            u"Storing %d syslog events to database", u"Error storing syslog events into database: %s",
            u"Syslog recordset not initialized: a batch of %d rows refused."};
  }
  return {connection.w3cRecordset, u"Storing %d w3c events to database",
          u"Error storing w3c events into database: %s", u"W3C recordset not initialized: a batch of %d rows refused."};
}

}  // namespace

void StoreBatch(LogicProcessorInst& processor, EventRowset& rowset) noexcept {
  try {
    const int32_t rowCount = rowset.GetRowCount();
    LogFormat(kLogInformation, u"Storing %d events to database", rowCount);
    const ArchiveKind kind = KindOf(processor);
    if (kind.recordset.load() == nullptr) ReconnectArchive();
    LogFormat(kLogInformation, kind.storingMessage, rowCount);
    // No lock of the core around the store: the recordset takes the stores
    // of several processors at once and joins them into one transaction,
    // and each returns once its rows are committed.
    ArchiveRecordset* recordset = kind.recordset.load();
    if (recordset != nullptr) {
      try {
        recordset->StoreRows(&rowset);
      } catch (const std::exception& error) {
        LogFormat(kLogError, kind.errorMessage, lp::text::ToUtf16(error.what()));
      } catch (...) {
        LogFormat(kLogError, kind.errorMessage, u"unknown failure");
      }
    } else {
      // The rows are not stored; the host learns it from the archive's
      // totals, which this batch did not move.
      LogFormat(kLogError, kind.missingMessage, rowCount);
    }
    rowset.ArchiveDone();
  } catch (...) {
    LogMessage(kLogError, u"Unexpected exception on write events to db");
  }
}

}  // namespace lp
