// The database connection that all processors of the module share, with the
// two archive recordsets it opened.
//
// Made by the first processor initialised while there is none, dropped by the
// destruction of the last live processor. Three states: absent; present with
// both recordsets; present without recordsets (the connection test answered
// false), which is not tried again while any processor lives.
#pragma once

#include <atomic>
#include <cstdint>

#include "logicprocessor/Database.h"

namespace lp {

struct SharedConnection {
  // Processors constructed and not yet destroyed. Guarded by InstanceLock().
  int32_t liveInstances = 0;
  // Set under the registry lock (initialisation), dropped under the registry
  // and the instance lock (the last destruction).
  IDBAccess* dbAccess = nullptr;
  // Opened with dbAccess, dropped with it. A batch reads them under the
  // archive lock of its kind; they are atomic because a processor that lives
  // without a connection (its database access could not be made) may run a
  // batch while a newly created processor connects.
  std::atomic<ArchiveRecordset*> syslogRecordset{nullptr};
  std::atomic<ArchiveRecordset*> w3cRecordset{nullptr};
};

SharedConnection& TheSharedConnection();

}  // namespace lp
