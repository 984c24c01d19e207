// Connecting the shared database, at the first processor and again before a
// batch that finds the archive missing.
#include <algorithm>
#include <mutex>

#include "log/Log.h"
#include "module/ModuleObjects.h"
#include "processor/SharedConnection.h"

namespace lp {
namespace {

constexpr const char16_t* kSyslogQuery = u"SELECT TOP 1 * FROM SYSLOG_MESSAGES";
constexpr const char16_t* kW3cQuery = u"SELECT TOP 1 * FROM W3CELF_ENTRIES";

// Needs a non-null dbAccess. The shared pointer is cleared before the calls, so that if Disconnect
// raises, no later caller finds an access that is half closed.
void DropAccess(SharedConnection& shared) {
  IDBAccess* access = shared.dbAccess;
  shared.dbAccess = nullptr;
  access->Disconnect();
  access->Release();
}

}  // namespace

void OpenSharedArchive(SharedConnection& shared) {
  if (shared.dbAccess != nullptr && shared.syslogRecordset.load() == nullptr &&
      shared.w3cRecordset.load() == nullptr) {
    DropAccess(shared);  // nothing uses it: start from a fresh one
  }
  if (shared.dbAccess == nullptr) {
    LogMessage(kLogInformation, u"Connecting to database");
    shared.dbAccess = CreateDbAccess();
    if (shared.dbAccess == nullptr) return;
    shared.dbAccess->Connect();
  }
  // A failed connection leaves dbAccess set and both recordsets null. The next call meets exactly
  // that state in its first test, drops the access and makes a new one.
  if (!shared.dbAccess->IsConnected()) return;
  // Each recordset is opened only when missing, so a retry after one of the two failed keeps the
  // one that batches may already be using.
  if (shared.syslogRecordset.load() == nullptr) {
    shared.syslogRecordset.store(shared.dbAccess->OpenRecordset(kSyslogQuery));
  }
  if (shared.w3cRecordset.load() == nullptr) {
    shared.w3cRecordset.store(shared.dbAccess->OpenRecordset(kW3cQuery));
  }
}

void ReconnectArchive() noexcept {
  try {
    std::lock_guard<platform::Mutex> lock(RegistryLock());
    SharedConnection& shared = TheSharedConnection();
    const auto now = std::chrono::steady_clock::now();
    if (now < shared.nextAttempt) return;
    LogMessage(kLogWarning, u"The archive is not connected: connecting again");
    bool whole = false;
    // The inner try keeps a raised failure inside, so that the delay below is still set and the
    // next batch does not try again at once.
    try {
      OpenSharedArchive(shared);
      whole = shared.syslogRecordset.load() != nullptr && shared.w3cRecordset.load() != nullptr;
    } catch (...) {
      LogMessage(kLogError, u"Unexpected exception when connecting to database again");
    }
    if (whole) {
      shared.retryDelay = std::chrono::milliseconds(0);
      return;
    }
    // Failures in a row give waits of 1000, 2000, 4000 and 8000 ms, then 10000 (the smaller of
    // 16000 and 10000) from there on. A success puts the delay back to 0, so the next failure
    // starts at 1000.
    shared.retryDelay = shared.retryDelay.count() == 0
                            ? kFirstRetryDelay
                            : std::min(shared.retryDelay * 2, kLastRetryDelay);
    // Counted from the start of the attempt: time spent in a slow connection is part of the wait.
    shared.nextAttempt = now + shared.retryDelay;
  } catch (...) {
    LogMessage(kLogError, u"Unexpected exception when connecting to database again");
  }
}

}  // namespace lp
