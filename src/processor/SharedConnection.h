// The database connection that all processors of the module share, with the
// two archive recordsets it opened.
//
// Made by the first processor initialised while there is none, dropped by the
// destruction of the last live processor. Three states: absent; present with
// both recordsets; present without one or both (the database could not be
// opened). A batch that finds its kind's recordset missing connects again
// first (ReconnectArchive), at most once per retry delay, which grows from
// kFirstRetryDelay to kLastRetryDelay while the attempts fail.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "logicprocessor/Database.h"

namespace lp {

struct SharedConnection {
  // Processors constructed and not yet destroyed. Guarded by InstanceLock().
  int32_t liveInstances = 0;
  // Set under the registry lock (initialisation), dropped under the registry
  // and the instance lock (the last destruction).
  IDBAccess* dbAccess = nullptr;
  // Opened with dbAccess, dropped with it. A batch reads them before its
  // store; they are atomic because a processor that lives
  // without a connection (its database access could not be made) may run a
  // batch while a newly created processor connects.
  std::atomic<ArchiveRecordset*> syslogRecordset{nullptr};
  std::atomic<ArchiveRecordset*> w3cRecordset{nullptr};
  // When the next reconnection may be tried, and the wait after the next
  // failure. Guarded by RegistryLock().
  std::chrono::steady_clock::time_point nextAttempt{};
  std::chrono::milliseconds retryDelay{0};
};

inline constexpr std::chrono::milliseconds kFirstRetryDelay{1000};
inline constexpr std::chrono::milliseconds kLastRetryDelay{10000};

SharedConnection& TheSharedConnection();

// Makes the database access when there is none, connects it and opens the
// recordsets that are missing. An access without any recordset is dropped
// and made again, so a database mended since (a file replaced, a server
// back) is found. RegistryLock() must be held. Raises what the archive raises.
void OpenSharedArchive(SharedConnection& shared);

// For a batch that found no recordset of its kind: OpenSharedArchive under
// RegistryLock(), unless the last failed attempt is more recent than the
// retry delay. Never raises; failures are logged. Must not be called while
// the registry or the instance lock is held.
void ReconnectArchive() noexcept;

}  // namespace lp
