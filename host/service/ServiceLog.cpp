/*
 * Puts a buffer of its own behind std::cerr that cuts the characters into lines and writes each
 * line as an entry of the CSV log. ToCsv opens the log first and builds the object only when that
 * worked, so a failure leaves std::cerr untouched. The constructor swaps the buffers and the
 * destructor swaps them back. Until Started, the same characters also pass through to the former
 * buffer.
 */
#include "service/ServiceLog.h"

#include <atomic>
#include <iostream>

#include "logicprocessor/Log.h"
#include "logicprocessor/common/Utf.h"

namespace lp::host {
namespace {

constexpr int32_t kLevelInformation = 2;
constexpr int32_t kCsvLimit = 5 << 20;  // as the engine's

}  // namespace

// Collects each thread's characters into lines of its own (threads write to
// std::cerr at once), and writes each whole line as one entry.
class ServiceLog::LineBuffer : public std::streambuf {
 public:
  LineBuffer(int32_t handle, std::streambuf* standardError) : handle(handle), standardError(standardError) {}
  std::atomic<bool> alsoStandardError{true};

 protected:
  int overflow(int c) override {
    // A call with eof carries no character; not_eof turns it into a value that does not read as
    // failure, which would set the stream's badbit.
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (alsoStandardError.load(std::memory_order_relaxed)) standardError->sputn(s, n);
    std::string& line = Line();
    for (std::streamsize i = 0; i < n; ++i) {
      if (s[i] != '\n') {
        line.push_back(s[i]);
        continue;
      }
      Write(line);
      line.clear();
    }
    return n;
  }

  // Leaves an unfinished line where it is: std::cerr flushes after each <<, so writing here would
  // split one message into several entries.
  int sync() override {
    if (alsoStandardError.load(std::memory_order_relaxed)) standardError->pubsync();
    return 0;
  }

 private:
  static std::string& Line() {
    thread_local std::string line;
    return line;
  }

  void Write(std::string_view line) {
    // The prefix has 16 characters; rfind with position 0 tests only the start of the line.
    if (line.rfind("logicprocessor: ", 0) == 0) line.remove_prefix(16);
    if (line.empty()) return;
    // The log reads its text as a format: every % doubled stands for itself.
    std::u16string text;
    for (char16_t c : lp::text::ToUtf16(line)) {
      text.push_back(c);
      if (c == u'%') text.push_back(u'%');
    }
    WriteLogEntry(handle, kLevelInformation, kLogSeverityInformation, 0, 0, text.c_str());
  }

  const int32_t handle;
  std::streambuf* const standardError;
};

std::unique_ptr<ServiceLog> ServiceLog::ToCsv(const std::string& directory, std::string& error) {
  if (directory.empty()) {
    error = "no log directory is configured";
    return nullptr;
  }
  const std::u16string path = lp::text::ToUtf16(directory + "/LogicProcessor.csv");
  int32_t handle = 0;
  if (OpenLog(&handle, u"%Source; %Locking; %CSV Log Path; %Output Type; %CSV Limit;", u"logicprocessor run", 1,
              path.c_str(), 2, kCsvLimit) == 0) {
    error = "cannot open the log " + directory + "/LogicProcessor.csv";
    return nullptr;
  }
  return std::unique_ptr<ServiceLog>(new ServiceLog(std::make_unique<LineBuffer>(handle, std::cerr.rdbuf())));
}

// The member buffer is declared before standardError and so is already set when rdbuf installs it
// and hands back the former one.
ServiceLog::ServiceLog(std::unique_ptr<LineBuffer> buffer_)
    : buffer(std::move(buffer_)), standardError(std::cerr.rdbuf(buffer.get())) {}

ServiceLog::~ServiceLog() { std::cerr.rdbuf(standardError); }

void ServiceLog::Started() { buffer->alsoStandardError = false; }

}  // namespace lp::host
