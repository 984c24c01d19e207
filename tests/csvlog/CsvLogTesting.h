// Helpers of the CSV log tests: a scratch directory, a strict CSV reader and
// a shorthand for opening a log with the options the core passes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "logicprocessor/Log.h"
#include "logicprocessor/common/Utf.h"

namespace lp::csvlog::testing {

inline const std::string kHeader = "Time,Level,Severity,Source,Thread,Message";

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lp-csvlog-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string File(const std::string& name) const { return (path / name).string(); }

  std::filesystem::path path;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

using Record = std::vector<std::string>;

// Reads RFC 4180 CSV with CRLF record ends. Answers nothing when the text
// breaks the format: an unterminated quote, text after a closing quote, a
// record without its CRLF, a quote inside an unquoted field.
inline std::optional<std::vector<Record>> ParseCsv(const std::string& text) {
  std::vector<Record> records;
  size_t i = 0;
  while (i < text.size()) {
    Record record;
    while (true) {
      std::string field;
      if (i < text.size() && text[i] == '"') {
        ++i;
        while (true) {
          if (i >= text.size()) return std::nullopt;
          if (text[i] == '"') {
            if (i + 1 < text.size() && text[i + 1] == '"') {
              field.push_back('"');
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          field.push_back(text[i++]);
        }
      } else {
        while (i < text.size() && text[i] != ',' && text[i] != '\r' && text[i] != '\n') {
          if (text[i] == '"') return std::nullopt;
          field.push_back(text[i++]);
        }
      }
      record.push_back(std::move(field));
      if (i < text.size() && text[i] == ',') {
        ++i;
        continue;
      }
      if (text.compare(i, 2, "\r\n") != 0) return std::nullopt;
      i += 2;
      break;
    }
    records.push_back(std::move(record));
  }
  return records;
}

// The records of the file at `path`, the header line checked and left out.
inline std::vector<Record> ReadLog(const std::string& path) {
  const auto records = ParseCsv(ReadAll(path));
  EXPECT_TRUE(records.has_value()) << path << " is not well-formed CSV";
  if (!records || records->empty()) return {};
  EXPECT_EQ(Record({"Time", "Level", "Severity", "Source", "Thread", "Message"}), records->front())
      << path;
  return std::vector<Record>(records->begin() + 1, records->end());
}

// Opens `path` with the option list and values the core uses.
inline int32_t OpenCsvLog(const std::string& path, int32_t limit = 0,
                          const std::u16string& source = u"LogicProcessor") {
  int32_t handle = -1;
  const std::u16string widePath = lp::text::ToUtf16(path);
  const int32_t opened =
      OpenLog(&handle, u"%Source; %Locking; %CSV Log Path; %Output Type; %CSV Limit;",
              source.c_str(), int32_t{1}, widePath.c_str(), int32_t{2}, limit);
  EXPECT_EQ(opened != 0, handle != 0) << "the answer and the handle disagree";
  return opened != 0 ? handle : 0;
}

inline void Write(int32_t handle, int32_t level, int32_t severity, const std::u16string& message) {
  WriteLogEntry(handle, level, severity, 0, 0, message.c_str());
}

}  // namespace lp::csvlog::testing
