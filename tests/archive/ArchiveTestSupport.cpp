#include "ArchiveTestSupport.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "logicprocessor/common/Utf.h"

namespace lp::testing {

TempFolder::TempFolder() {
  char name[] = "/tmp/lp-archive-XXXXXX";
  if (mkdtemp(name) == nullptr) throw std::runtime_error("cannot make a temporary folder");
  path = name;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all, ignored);
  std::filesystem::remove_all(path, ignored);
}

void FillSyslog(lp::rowset::Rowset& rowset, const std::string& prefix, int first, int count,
                size_t messageLength) {
  const int32_t message = rowset.GetColumnIndex(u"MESSAGE");
  const int32_t facility = rowset.GetColumnIndex(u"FACILITY");
  const int32_t received = rowset.GetColumnIndex(u"RECEIVED_AT");
  const int32_t computer = rowset.GetColumnIndex(u"SOURCE_COMPUTER");
  const int32_t rule = rowset.GetColumnIndex(u"RULE_NAME");
  const int32_t program = rowset.GetColumnIndex(u"PROGRAM");
  for (int i = 0; i < count; ++i) {
    const int n = first + i;
    lp::rowset::Row& row = rowset.AddRow();
    std::u16string text = lp::text::ToUtf16(prefix + " " + std::to_string(n));
    if (text.size() < messageLength) text.resize(messageLength, u'x');
    row.SetText(message, text);
    row.SetInteger(facility, n);
    row.SetTimestamp(received, EventTimestamp{2024, 5, 17, static_cast<uint16_t>((n / 3600) % 24),
                                              static_cast<uint16_t>((n / 60) % 60),
                                              static_cast<uint16_t>(n % 60), 0});
    row.SetText(computer, u"PC-" + lp::text::ToUtf16(std::to_string(n % 7)));
    row.SetText(rule, u"Rule A");
    row.SetText(program, u"sshd");
  }
}

void FillW3c(lp::rowset::Rowset& rowset, const std::string& prefix, int first, int count) {
  const int32_t stem = rowset.GetColumnIndex(u"CS_URI_STEM");
  const int32_t bytes = rowset.GetColumnIndex(u"SC_BYTES");
  const int32_t message = rowset.GetColumnIndex(u"MESSAGE");
  for (int i = 0; i < count; ++i) {
    const int n = first + i;
    lp::rowset::Row& row = rowset.AddRow();
    row.SetText(stem, lp::text::ToUtf16(prefix + " " + std::to_string(n)));
    row.SetInteger(bytes, n);
    row.SetText(message, u"GET /index.html 200");
  }
}

std::vector<std::vector<std::string>> SqliteQuery(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw std::runtime_error("opening " + file + ": " + message);
  }
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> owner(db, &sqlite3_close);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sql + ": " + sqlite3_errmsg(db));
  }
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(stmt, &sqlite3_finalize);
  std::vector<std::vector<std::string>> rows;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
        row.emplace_back("<null>");
      } else {
        const unsigned char* text = sqlite3_column_text(stmt, c);
        row.emplace_back(reinterpret_cast<const char*>(text),
                         static_cast<size_t>(sqlite3_column_bytes(stmt, c)));
      }
    }
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) throw std::runtime_error(sql + ": " + sqlite3_errmsg(db));
  return rows;
}

std::string SqliteValue(const std::string& file, const std::string& sql) {
  auto rows = SqliteQuery(file, sql);
  if (rows.size() != 1 || rows[0].size() != 1) throw std::runtime_error(sql + ": not one value");
  return rows[0][0];
}

int InChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int code = 99;
    try {
      code = body();
    } catch (...) {
      code = 98;
    }
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

}  // namespace lp::testing
