// Helpers of the archive and monitor tests: rowsets with known contents, and
// reading back what an SQLite file or a PostgreSQL server holds.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "logicprocessor/Database.h"
#include "logicprocessor/rowset/Columns.h"
#include "logicprocessor/rowset/Rowset.h"

namespace lp::testing {

// A temporary folder, removed at the end.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& Path() const { return path; }
  std::string File(const std::string& name) const { return path + "/" + name; }

 private:
  std::string path;
};

// Ends an IDBAccess / ArchiveRecordset with its Release.
struct DbAccessRelease {
  void operator()(IDBAccess* p) const { p->Release(); }
};
struct RecordsetRelease {
  void operator()(ArchiveRecordset* p) const { p->Release(); }
};
using DbAccessPtr = std::unique_ptr<IDBAccess, DbAccessRelease>;
using RecordsetPtr = std::unique_ptr<ArchiveRecordset, RecordsetRelease>;

inline constexpr const char16_t* kSyslogQuery = u"SELECT TOP 1 * FROM SYSLOG_MESSAGES";
inline constexpr const char16_t* kW3cQuery = u"SELECT TOP 1 * FROM W3CELF_ENTRIES";

// Fills `rowset` (syslog columns) with `count` rows: MESSAGE is
// "<prefix> <n>" with n from `first`, FACILITY is n, RECEIVED_AT a fixed time
// plus n seconds; the other fields hold fixed values.
void FillSyslog(lp::rowset::Rowset& rowset, const std::string& prefix, int first, int count,
                size_t messageLength = 0);
// The same for W3C columns: CS_URI_STEM is "<prefix> <n>", SC_BYTES is n.
void FillW3c(lp::rowset::Rowset& rowset, const std::string& prefix, int first, int count);

// Rows of an SQLite query, every value as UTF-8 text ("<null>" for a null).
std::vector<std::vector<std::string>> SqliteQuery(const std::string& file, const std::string& sql);
std::string SqliteValue(const std::string& file, const std::string& sql);

// Runs `body` in a forked child and returns its exit status (as waitpid gives
// it). The child ends with _exit(body()).
int InChild(const std::function<int()>& body);

}  // namespace lp::testing
