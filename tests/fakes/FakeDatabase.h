// Fake of the database contract: CreateDbAccess, IDBAccess, ArchiveRecordset.
//
// How tests drive it: TheWorld().dbAccessNull makes CreateDbAccess answer
// null, dbConnected is what IsConnected answers, recordsetNull makes
// OpenRecordset answer null. Calls are journaled in order: "CreateDbAccess",
// "IDBAccess.Connect", "IDBAccess.IsConnected",
// "IDBAccess.OpenRecordset(SELECT TOP 1 * FROM SYSLOG_MESSAGES)",
// "ArchiveRecordset.StoreRows(SYSLOG_MESSAGES)",
// "ArchiveRecordset.Release(SYSLOG_MESSAGES)", "IDBAccess.Disconnect",
// "IDBAccess.Release"; each counts in the fault plan under the name before the
// parenthesis, so FailOn("ArchiveRecordset.StoreRows", 2) makes the second
// store raise. Every store is kept in TheWorld().stores with the indexes of
// the rows it found not discarded (read through the rowset contract). A store
// that begins while another store on the same recordset is in flight counts in
// TheWorld().overlappingStores; TheWorld().storeHook runs inside each store to
// widen that window. Live("IDBAccess") and Live("ArchiveRecordset") count the
// objects not yet released.
#pragma once

#include "fakes/FakeWorld.h"
#include "logicprocessor/Database.h"
