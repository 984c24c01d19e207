// The database contract: how the core reaches the archive.
//
// Conventions:
//  1. Text is UTF-16 (char16_t), copied by the callee before it returns.
//  2. Failures of StoreRows are raised as C++ exceptions derived from
//     std::exception; every other operation reports through its result.
//  3. Objects are ended with their own Release, never with delete.
//  4. A recordset and the IDBAccess that opened it may be used from several
//     threads at once: the core runs the stores of several processors on one
//     recordset at the same time, and each StoreRows returns once its rows
//     are stored (or raises).
#pragma once

#include <cstdint>

#include "logicprocessor/EventRowset.h"
#include "logicprocessor/Export.h"

// An open archive table.
class ArchiveRecordset {
 public:
  ArchiveRecordset(const ArchiveRecordset&) = delete;
  ArchiveRecordset& operator=(const ArchiveRecordset&) = delete;

  // Stores every row of `rowset` that was not discarded into the recordset's
  // table, all in one transaction. Raises on failure; the result is not used by
  // the core (the number of rows stored).
  virtual int32_t StoreRows(EventRowset* rowset) = 0;
  // Ends the recordset. It must not be used afterwards.
  virtual void Release() = 0;

 protected:
  ArchiveRecordset() = default;
  ~ArchiveRecordset() = default;
};

// A connection to the monitoring database.
class IDBAccess {
 public:
  IDBAccess(const IDBAccess&) = delete;
  IDBAccess& operator=(const IDBAccess&) = delete;

  // Connects. The core does not use the result (0 on success).
  virtual int32_t Connect() = 0;
  // Finishes what is in flight and disconnects.
  virtual void Disconnect() = 0;
  // True when recordsets can be opened and rows stored.
  virtual bool IsConnected() = 0;
  // Opens a recordset for the table that `query` names. The core sends exactly
  // "SELECT TOP 1 * FROM SYSLOG_MESSAGES" and "SELECT TOP 1 * FROM W3CELF_ENTRIES";
  // any other text is refused (null) and never executed. The caller owns the
  // result and ends it with its Release, before this object's Release.
  virtual ArchiveRecordset* OpenRecordset(const char16_t* query) = 0;
  // Ends the object.
  virtual void Release() = 0;

 protected:
  IDBAccess() = default;
  ~IDBAccess() = default;
};

extern "C" {
// Makes an IDBAccess for the database the configuration names; null when it
// cannot be made. The caller owns it and ends it with Release.
LP_COMPONENT_API IDBAccess* CreateDbAccess();
}
