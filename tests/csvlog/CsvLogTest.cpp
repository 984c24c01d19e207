// The CSV log through its exported functions, checked by reading the files
// back.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <climits>
#include <functional>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "CsvLogTesting.h"

namespace lp::csvlog::testing {
namespace {

namespace fs = std::filesystem;

// Drives the log through its exported calls and judges it by what is left on disk. A test makes a
// scratch directory, opens a log in it with OpenCsvLog, writes through Write and reads the file
// back with ReadLog, which also checks the header and the strict CSV form. The rotation tests work
// as a set: Numbered puts a running number into each message, RotatedFileCount says how many old
// files there are, and EntryNumbersAcrossFiles turns the files back into one sequence, so a lost,
// doubled or misplaced entry shows as a gap. Handles are asserted non-zero before use, since
// writes to a handle that is not open are ignored.
constexpr int kKeptForTest = 5;  // rotated files the log keeps
// Indexes into a record in the order of kHeader; index 0, the time stamp, is used as a plain
// number.
constexpr size_t kLevel = 1, kSeverity = 2, kSource = 3, kThread = 4, kMessage = 5;

// The second of the clock the log stamps its records from (time() reads a
// coarser clock that can still be in the last second when it has ticked).
std::string LocalSecondNow() {
  const time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  tm local{};
  ::localtime_r(&now, &local);
  // The text is 19 characters and a terminator. Fields are zero-padded and run from year to
  // second, so comparing two such strings as text orders them by time.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// Each format is written with no arguments, so a conversion such as "%s" or "%n" has to come out
// as plain text; reading an argument for it would be undefined.
TEST(CsvLogMessage, FormatIsReadWithoutArgumentsAndQuotedWhole) {
  struct Case {
    std::u16string format;
    std::string written;
  };
  // Only a pair of percent signs changes. In "%%%" the first two become one and the third stands
  // alone and stays, which gives "%%". The empty format still makes a record, and the lone
  // surrogate 0xD800 in the last case becomes U+FFFD.
  const std::vector<Case> cases = {
      {u"50%%", "50%"},
      {u"%d", "%d"},
      {u"%s", "%s"},
      {u"%", "%"},
      {u"%%%", "%%"},
      {u"%s%s%s%s%n%p", "%s%s%s%s%n%p"},
      {u"%5.2f%% of %-10ls", "%5.2f% of %-10ls"},
      {u"", ""},
      {u"a,b,,c", "a,b,,c"},
      {u"say \"hi\" \"\"", "say \"hi\" \"\""},
      {u"one\r\ntwo\nthree\r", "one\r\ntwo\nthree\r"},
      {u"Grüße, 東京 😀", "Grüße, 東京 😀"},
      {std::u16string(u"bad ") + char16_t(0xD800) + u" half", "bad \uFFFD half"},
  };
  ScratchDir dir;
  const std::string path = dir.File("LogicProcessor.csv");
  const int32_t log = OpenCsvLog(path);
  ASSERT_NE(0, log);
  for (const Case& c : cases) Write(log, 2, 3, c.format);

  const std::vector<Record> records = ReadLog(path);
  // Stops here on a mismatch, because the loop pairs cases and records by index.
  ASSERT_EQ(cases.size(), records.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_EQ(6u, records[i].size()) << i;
    EXPECT_EQ(cases[i].written, records[i][kMessage]) << "case " << i;
  }
  // Quotes are doubled in the file itself, not only undone by a lenient reader.
  EXPECT_NE(std::string::npos, ReadAll(path).find(",\"say \"\"hi\"\" \"\"\"\"\"\r\n"));
}

TEST(CsvLogRecord, CarriesStampLevelSeveritySourceAndThread) {
  ScratchDir dir;
  const std::string path = dir.File("LogicProcessor.csv");
  // The comma and the quotes in the source name would split or end the column if it were not
  // quoted.
  const int32_t log = OpenCsvLog(path, 0, u"Logic, \"Processor\"");
  ASSERT_NE(0, log);
  // Seconds taken before and after the writes bracket both stamps, so the test needs no fixed
  // clock.
  const std::string before = LocalSecondNow();
  Write(log, 0, 1, u"an error");
  Write(log, 2, 3, u"information");
  const std::string after = LocalSecondNow();

  const std::string text = ReadAll(path);
  // The header has to be the very first bytes of the file, with nothing before it.
  ASSERT_EQ(0u, text.find(kHeader + "\r\n"));
  const std::vector<Record> records = ReadLog(path);
  ASSERT_EQ(2u, records.size());
  const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})");
  const std::vector<std::vector<std::string>> expected = {{"0", "1", "an error"},
                                                          {"2", "3", "information"}};
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& record = records[i];
    ASSERT_EQ(6u, record.size());
    EXPECT_TRUE(std::regex_match(record[0], stamp)) << record[0];
    // Only the first 19 characters are compared. With the milliseconds left in, a stamp ending
    // "05.120" would sort after a bound ending "05" and fail the upper check within the same
    // second.
    EXPECT_LE(before, record[0].substr(0, 19));
    EXPECT_GE(after, record[0].substr(0, 19));
    EXPECT_EQ(expected[i][0], record[kLevel]);
    EXPECT_EQ(expected[i][1], record[kSeverity]);
    EXPECT_EQ("Logic, \"Processor\"", record[kSource]);
    // The writes above ran on the test's own thread, so its kernel thread id is the one expected.
    EXPECT_EQ(std::to_string(::gettid()), record[kThread]);
    EXPECT_EQ(expected[i][2], record[kMessage]);
  }
  // Equal stamps are allowed, as both records can fall into one millisecond.
  EXPECT_LE(records[0][0], records[1][0]);
}

// The cases share one log and run in order, so a level stays in force until a later case sets
// another; the two cases with level 0 must come first to meet a log whose level was never set.
TEST(CsvLogLevel, KeepsBySeverityAndAnswersWithoutWriting) {
  ScratchDir dir;
  const std::string path = dir.File("LogicProcessor.csv");
  const int32_t log = OpenCsvLog(path);
  ASSERT_NE(0, log);
  struct Case {
    int32_t level;  // 0: never set
    int32_t severity;
    bool kept;
  };
  const std::vector<Case> cases = {
      {0, 1, true}, {0, 3, true},                   // a new log keeps everything
      {1, 1, true}, {1, 3, false}, {1, 2, false},  // errors only
      {3, 1, true}, {3, 3, true},  {3, 7, true},
  };
  std::vector<std::string> expected;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    if (c.level != 0) SetLogLevel(log, c.level);
    // The question is asked before the write, and the write is made whatever the answer, so the
    // answer and the filter inside the write are checked against each other.
    EXPECT_EQ(c.kept ? 1 : 0, IsLogEntryKept(log, c.severity)) << "case " << i;
    const std::string message = "entry " + std::to_string(i);
    Write(log, 2, c.severity, text::ToUtf16(message));
    if (c.kept) expected.push_back(message);
  }
  // Comparing the whole list also catches a record left behind by IsLogEntryKept itself.
  std::vector<std::string> written;
  for (const Record& record : ReadLog(path)) written.push_back(record.at(kMessage));
  EXPECT_EQ(expected, written);
}

TEST(CsvLogHandle, NotOpenIsIgnored) {
  ScratchDir dir;
  const int32_t log = OpenCsvLog(dir.File("LogicProcessor.csv"));
  ASSERT_NE(0, log);
  // log + 1 counts as not open because nothing is opened after log here; the rest are zero,
  // negative or far out of range.
  for (int32_t handle : {0, -1, log + 1, 1 << 20, INT32_MAX, INT32_MIN}) {
    SetLogLevel(handle, 3);
    // Severity 1 is kept even at level 1, so the level cannot be what holds this entry back.
    WriteLogEntry(handle, 2, 1, 0, 0, u"nowhere %s");
    EXPECT_EQ(0, IsLogEntryKept(handle, 1)) << handle;
  }
  // The open log must still answer, and must not have received any of the stray entries.
  EXPECT_EQ(1, IsLogEntryKept(log, 1));
  EXPECT_TRUE(ReadLog(dir.File("LogicProcessor.csv")).empty());
}

// Values belong to names by position: the first list takes the limit, the path and then the
// source, so the arguments after it have to follow that order and those types.
TEST(CsvLogOpen, OptionListIsReadInItsOwnOrder) {
  ScratchDir dir;
  const std::u16string a = text::ToUtf16(dir.File("a.csv"));
  const std::u16string b = text::ToUtf16(dir.File("b.csv"));
  const std::u16string c = text::ToUtf16(dir.File("c.csv"));
  int32_t ha = 0, hb = 0, hc = 0;
  ASSERT_EQ(1, OpenLog(&ha, u"%CSV Limit;%CSV Log Path;%Source;", int32_t{0}, a.c_str(), u"A"));
  // Mixed case, blanks, a tab, an empty item between two semicolons and a missing last semicolon
  // are all accepted; the list reads as path, output type, source.
  ASSERT_EQ(1, OpenLog(&hb, u"  %  csv log path ;\t%OUTPUT TYPE;;%Source ", b.c_str(),
                       int32_t{2}, u"B"));
  // The path alone is enough; the source column is then empty, as expected for c.csv below.
  ASSERT_EQ(1, OpenLog(&hc, u"%CSV Log Path", c.c_str()));
  EXPECT_NE(ha, hb);
  EXPECT_NE(hb, hc);
  Write(ha, 2, 3, u"to a");
  Write(hb, 2, 3, u"to b");
  Write(hc, 2, 3, u"to c");

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a.csv", "A"}, {"b.csv", "B"}, {"c.csv", ""}};
  for (const auto& [name, source] : expected) {
    const std::vector<Record> records = ReadLog(dir.File(name));
    ASSERT_EQ(1u, records.size()) << name;
    EXPECT_EQ(source, records[0][kSource]) << name;
    // The first letter of the file name is the message's last word: "a.csv" must hold "to a",
    // which shows that no two handles were mixed up.
    EXPECT_EQ("to " + name.substr(0, 1), records[0][kMessage]) << name;
  }
}

// Every refused open answers 0, leaves 0 in the handle and creates nothing.
TEST(CsvLogOpen, RefusesWhatItCannotRead) {
  ScratchDir dir;
  const std::string path = dir.File("LogicProcessor.csv");
  const std::u16string wide = text::ToUtf16(path);
  // The lambdas below use this pointer, so wide has to outlive them.
  const char16_t* p = wide.c_str();
  int32_t handle = 0;
  const std::vector<std::pair<const char*, std::function<int32_t()>>> cases = {
      {"unknown option",
       [&] { return OpenLog(&handle, u"%Source; %Colour; %CSV Log Path;", u"x", 1, p); }},
      {"name without %", [&] { return OpenLog(&handle, u"%Source; CSV Log Path;", u"x", p); }},
      {"two names in one item",
       [&] { return OpenLog(&handle, u"%Source %CSV Log Path;", u"x", p); }},
      {"option named twice",
       [&] { return OpenLog(&handle, u"%CSV Log Path; %csv log path;", p, p); }},
      {"output type other than CSV",
       [&] { return OpenLog(&handle, u"%CSV Log Path; %Output Type;", p, int32_t{1}); }},
      {"no path", [&] { return OpenLog(&handle, u"%Source; %Locking;", u"x", int32_t{1}); }},
      {"null path", [&] {
         // The cast keeps the argument a char16_t pointer, the type the path option takes.
         return OpenLog(&handle, u"%CSV Log Path;", static_cast<const char16_t*>(nullptr));
       }},
      {"null option list", [&] { return OpenLog(&handle, nullptr); }},
  };
  for (const auto& [name, open] : cases) {
    // Starts from a value that is neither 0 nor a handle, so the 0 checked below must have been
    // stored by the open itself.
    handle = -1;
    EXPECT_EQ(0, open()) << name;
    EXPECT_EQ(0, handle) << name;
    // Some lists name a good path before the faulty item, so this shows the file is not created
    // before the whole list is accepted.
    EXPECT_FALSE(fs::exists(path)) << name;
  }
  // With nowhere to put the handle the open is refused too, even though the list and path are
  // good.
  EXPECT_EQ(0, OpenLog(nullptr, u"%CSV Log Path;", p));
  EXPECT_FALSE(fs::exists(path));
}

TEST(CsvLogOpen, RefusesDirectoriesItCannotWrite) {
  ScratchDir dir;
  {
    // The inner scope closes the stream, so "plain" is complete before it is used as if it were a
    // directory.
    std::ofstream plain(dir.File("plain"));
    plain << "not a directory";
  }
  fs::create_directory(dir.path / "sub");
  const std::vector<std::string> paths = {
      dir.File("missing/LogicProcessor.csv"),
      dir.File("missing/deeper/LogicProcessor.csv"),
      dir.File("plain/LogicProcessor.csv"),
      dir.File("sub"),   // a directory, not a file
      dir.File("sub/"),  // the directory with no file name
      "",
  };
  for (const std::string& path : paths) EXPECT_EQ(0, OpenCsvLog(path)) << path;
  // A missing parent is not created on the way, and no trial file stays behind in "sub".
  EXPECT_FALSE(fs::exists(dir.path / "missing"));
  EXPECT_TRUE(fs::is_empty(dir.path / "sub"));
}

TEST(CsvLogOpen, RefusesReadOnlyDirectory) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  ScratchDir dir;
  const std::string path = dir.File("LogicProcessor.csv");
  { std::ofstream existing(path); }
  // This replaces the whole mode: files can still be reached, but none can be created or renamed.
  // ScratchDir adds the owner's rights back before it removes the directory.
  fs::permissions(dir.path, fs::perms::owner_read | fs::perms::owner_exec);
  // Even with the file writable the log could not rotate there.
  EXPECT_EQ(0, OpenCsvLog(path));
  EXPECT_EQ(0, OpenCsvLog(dir.File("other.csv")));
}

TEST(CsvLogOpen, AppendsToExistingFileAndSharesItBetweenLogs) {
  ScratchDir dir;
  const std::string path = dir.File("LogicProcessor.csv");
  {
    std::ofstream earlier(path, std::ios::binary);
    // The file already has its header. If an open added another, ReadLog would return it as a
    // record and "Source:Message" would appear in the list below.
    earlier << kHeader << "\r\n2024-01-01 00:00:00.000,2,3,\"Earlier\",1,\"kept\"\r\n";
  }
  const int32_t first = OpenCsvLog(path, 0, u"First");
  const int32_t second = OpenCsvLog(path, 0, u"Second");
  ASSERT_NE(0, first);
  ASSERT_NE(0, second);
  // Two opens of one path give two handles, each with its own source, yet their records land in
  // one file in the order written.
  EXPECT_NE(first, second);
  Write(first, 2, 3, u"one");
  Write(second, 2, 3, u"two");
  Write(first, 2, 3, u"three");

  const std::vector<Record> records = ReadLog(path);
  std::vector<std::string> seen;
  for (const Record& record : records) seen.push_back(record[kSource] + ":" + record[kMessage]);
  EXPECT_EQ(std::vector<std::string>({"Earlier:kept", "First:one", "Second:two", "First:three"}),
            seen);
}

// Entries numbered 0..n-1 across the rotated files, oldest file first.
std::vector<int> EntryNumbersAcrossFiles(const ScratchDir& dir, int rotated, int64_t limit) {
  std::vector<int> numbers;
  // Rotation gives older files higher numbers, so counting down to 0, the current file, goes from
  // oldest to newest. With rotated at 0 only the current file is read.
  for (int n = rotated; n >= 0; --n) {
    const std::string file =
        dir.File(n == 0 ? "LogicProcessor.csv" : "LogicProcessor." + std::to_string(n) + ".csv");
    EXPECT_TRUE(fs::exists(file)) << file;
    if (limit > 0) {
      EXPECT_LE(static_cast<int64_t>(fs::file_size(file)), limit) << file;
    }
    // std::stoi stops at the first character that is not a digit, so "17 padding" gives 17.
    for (const Record& record : ReadLog(file)) numbers.push_back(std::stoi(record.at(kMessage)));
  }
  return numbers;
}

// Anything besides the current file has to be a rotated file numbered 1 to 5, so a sixth old file
// or a stray temporary one fails the test as well as being counted.
int RotatedFileCount(const ScratchDir& dir) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(dir.path)) {
    const std::string name = entry.path().filename().string();
    if (name != "LogicProcessor.csv") {
      EXPECT_TRUE(std::regex_match(name, std::regex(R"(LogicProcessor\.[1-5]\.csv)"))) << name;
      ++count;
    }
  }
  return count;
}

// The quotes and the line break make a record span two lines, so a rotation that split it would be
// noticed when the file is parsed.
std::u16string Numbered(int number) {
  return text::ToUtf16(std::to_string(number) + " padding, \"quoted\"\r\nand a second line");
}

TEST(CsvLogRotation, RenamesAtTheLimitAndKeepsFiveOldFiles) {
  constexpr int64_t kLimit = 1000;
  ScratchDir dir;
  const int32_t log = OpenCsvLog(dir.File("LogicProcessor.csv"), kLimit);
  ASSERT_NE(0, log);
  // About 110 bytes an entry (the thread id's digits vary from run to run):
  // 30 entries fill two or three files and part of the next.
  int written = 0;
  // The counter lives outside the loop so that the second round goes on from 30 without a break in
  // the numbers.
  for (; written < 30; ++written) Write(log, 2, 3, Numbered(written));
  const int rotated = RotatedFileCount(dir);
  EXPECT_GE(rotated, 2);
  EXPECT_LE(rotated, 3);
  std::vector<int> expected(written);
  for (int i = 0; i < written; ++i) expected[i] = i;
  EXPECT_EQ(expected, EntryNumbersAcrossFiles(dir, rotated, kLimit));

  // Far past five rotations only the five newest old files stay, and the
  // entries they and the current file hold are the newest, none missing.
  for (; written < 200; ++written) Write(log, 2, 3, Numbered(written));
  ASSERT_EQ(kKeptForTest, RotatedFileCount(dir));
  // At roughly ten records a file, 200 entries need some twenty files, so most are gone. The first
  // number left varies with the record length, which is why only the last number and the steps of
  // one are checked.
  const std::vector<int> kept = EntryNumbersAcrossFiles(dir, kKeptForTest, kLimit);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(written - 1, kept.back());
  for (size_t i = 1; i < kept.size(); ++i) EXPECT_EQ(kept[i - 1] + 1, kept[i]);
}

TEST(CsvLogRotation, EntryLargerThanTheLimitGetsAFileOfItsOwn) {
  constexpr int64_t kLimit = 300;
  ScratchDir dir;
  const int32_t log = OpenCsvLog(dir.File("LogicProcessor.csv"), kLimit);
  ASSERT_NE(0, log);
  // 600 characters, twice the limit, so this record cannot fit even in an empty file.
  const std::string big(2 * kLimit, 'x');
  // The first entry of a fresh file stays there however big it is: rotating
  // would only leave a file with no entries behind.
  Write(log, 2, 3, text::ToUtf16(big));
  Write(log, 2, 3, u"small");
  // The current file holds only "small" and is well under 300 bytes, yet adding 600 would pass the
  // limit, so it rotates first. That is the second rotation: the first big entry moves on to
  // number 2 and "small" becomes number 1.
  Write(log, 2, 3, text::ToUtf16(big));
  ASSERT_EQ(2, RotatedFileCount(dir));
  const std::vector<std::vector<std::string>> expected = {{big}, {"small"}, {big}};
  const std::vector<std::string> files = {"LogicProcessor.2.csv", "LogicProcessor.1.csv",
                                          "LogicProcessor.csv"};
  for (size_t i = 0; i < files.size(); ++i) {
    std::vector<std::string> messages;
    for (const Record& record : ReadLog(dir.File(files[i]))) messages.push_back(record[kMessage]);
    EXPECT_EQ(expected[i], messages) << files[i];
  }
}

TEST(CsvLogRotation, ZeroOrNegativeLimitNeverRotates) {
  for (int32_t limit : {0, -1}) {
    // A new directory for each limit keeps the files of one round out of the next one's count.
    ScratchDir dir;
    const int32_t log = OpenCsvLog(dir.File("LogicProcessor.csv"), limit);
    ASSERT_NE(0, log);
    for (int i = 0; i < 100; ++i) Write(log, 2, 3, Numbered(i));
    EXPECT_EQ(0, RotatedFileCount(dir)) << limit;
    EXPECT_EQ(100u, EntryNumbersAcrossFiles(dir, 0, 0).size()) << limit;
  }
}

TEST(CsvLogRotation, NamesWithoutExtensionGetTheNumberAtTheEnd) {
  ScratchDir dir;
  // The header and one record take about 140 bytes and a second record would pass 200, so each of
  // the four entries gets its own file and three are rotated.
  const int32_t log = OpenCsvLog(dir.File("diagnostics"), 200);
  ASSERT_NE(0, log);
  for (int i = 0; i < 4; ++i) Write(log, 2, 3, Numbered(i));
  EXPECT_TRUE(fs::exists(dir.File("diagnostics.1")));
  EXPECT_TRUE(fs::exists(dir.File("diagnostics.3")));
}

// A disk that fills in the middle of a record (here: the file size limit):
// the part written is cut off again, so the next record starts its own line
// and the file stays valid CSV.
TEST(CsvLogWrite, ARecordCutShortByAFullDiskLeavesNoTornLine) {
  ScratchDir dir;
  const std::string path = dir.File("LogicProcessor.csv");
  const int32_t log = OpenCsvLog(path);
  ASSERT_NE(log, 0);
  Write(log, 0, 1, u"before the disk filled");
  const auto before = static_cast<rlim_t>(fs::file_size(path));

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default this signal ends the process when a write passes the file size limit; ignored, it
  // lets the write fail with an error that the log can handle.
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit full = saved;
  full.rlim_cur = before + 10;  // room for the first ten bytes of the next record only
  // The limit binds the whole process, so it is lifted right after the one write. Only the soft
  // limit was lowered, which is why it may be raised again.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
  Write(log, 0, 1, u"this record does not fit");
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, previous);
  // Exactly the old size: the ten bytes that did fit have been removed.
  EXPECT_EQ(fs::file_size(path), before);

  Write(log, 0, 1, u"after some room was made");
  // Parsed directly rather than with ReadLog, so that a torn line stops the test and prints the
  // file.
  const std::optional<std::vector<Record>> records = ParseCsv(ReadAll(path));
  ASSERT_TRUE(records.has_value()) << ReadAll(path);
  ASSERT_EQ(records->size(), 3u) << ReadAll(path);  // the header and two records
  EXPECT_EQ(records->at(1).back(), "before the disk filled");
  EXPECT_EQ(records->at(2).back(), "after some room was made");
}

}  // namespace
}  // namespace lp::csvlog::testing
