// The console's JSON API: each question of the pages, answered from the
// archive and the configuration in force. Independent of HTTP, so that tests
// and the server share it.
//
// Conventions:
//  1. A request is its path under /api and its query parameters; the answer
//     is a status (200, 400 for a malformed question, 404, 503 when the
//     archive cannot answer) and a JSON text. Errors are {"error": "..."}.
//  2. Every parameter is checked before the archive sees it; values reach the
//     database only as bound parameters (the archive reader's convention).
//  3. Thread-safe: requests may come from several server threads at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "logicprocessor/archive/Reader.h"

namespace lp::host::http {

struct ApiAnswer {
  int status = 200;
  std::string json;
};

class ConsoleApi {
 public:
  // `reader` answers the archive's questions; `silentAfterSeconds` is how long
  // a computer may go without rows before the console marks it silent.
  ConsoleApi(std::unique_ptr<lp::archive::ArchiveReader> reader, int silentAfterSeconds);

  // `path` below /api ("/alerts", "/rows/syslog/42"...).
  ApiAnswer Answer(const std::string& path, const std::map<std::string, std::string>& params);

  // The local time `secondsAgo` seconds before now, as the archive writes times.
  static std::string LocalTimeText(int64_t secondsAgo);

 private:
  ApiAnswer Alerts(const std::map<std::string, std::string>& params, bool firedOnly);
  ApiAnswer Hits(const std::map<std::string, std::string>& params);
  ApiAnswer Computers(const std::map<std::string, std::string>& params);
  ApiAnswer OneRow(const std::string& kind, const std::string& id);
  ApiAnswer Configuration();

  std::mutex readerMutex;  // guards reader: one question at a time
  std::unique_ptr<lp::archive::ArchiveReader> reader;
  const int silentAfterSeconds;
};

}  // namespace lp::host::http
