// Programs are started with CreateProcessW: the command line is made from the
// program and its arguments with the C runtime's quoting, so each argument
// reaches the program as it is; standard input and output are the null
// device, standard error the null device or a pipe this process reads, and
// only those three handles are inherited. The watch keeps the process handle:
// polling it takes what the program wrote on standard error, learns its end,
// and ends it (TerminateProcess) once its timeout has passed.
#include <windows.h>

#include <string>
#include <vector>

#include "logicprocessor/common/Utf.h"
#include "platform/Launch.h"

namespace lp::platform {

// Launch passes its char16_t command line to CreateProcessW through a cast, which needs units of
// the same size.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "wchar_t is UTF-16 on Windows");

namespace {

// Poll goes on reading beyond this and counts the excess, so a talkative program is not blocked on
// a full pipe while it is polled.
constexpr size_t kErrorBytesKept = 4096;

// Sole owner of one handle. CreateFileW fails with INVALID_HANDLE_VALUE, other calls with null;
// the constructor turns both into null, so one test covers either.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = other.h_;
      other.h_ = nullptr;
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  void reset() {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// `argument` quoted for the C runtime's splitting.
void AppendQuoted(std::u16string& line, std::u16string_view argument) {
  // An empty argument must be quoted, or it would vanish from the line. Backslashes alone need no
  // quoting: they are special only before a double quote.
  if (!argument.empty() && argument.find_first_of(u" \t\n\v\"") == std::u16string_view::npos) {
    line.append(argument);
    return;
  }
  line.push_back(u'"');
  // A run of backslashes is held back until the character after it is known. One backslash before
  // a quote becomes 1 * 2 + 1 = 3, which the program reads as one backslash and a literal quote.
  size_t backslashes = 0;
  for (char16_t c : argument) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == u'"') line.append(backslashes * 2 + 1, u'\\');
    else line.append(backslashes, u'\\');
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, u'\\');
  line.push_back(u'"');
}

Handle OpenNull(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
}

}  // namespace

// Lives only while the end is unknown: Launch makes it once the program runs, and Poll drops it
// when it reports the end.
struct ProgramWatchState {
  Handle process;
  Handle errors;  // read end of the program's standard error, or null
  ULONGLONG deadline = 0;  // GetTickCount64; 0: none
  bool timedOut = false;
  std::string kept;
  uint64_t dropped = 0;
};

ProgramWatch::ProgramWatch() = default;
ProgramWatch::~ProgramWatch() = default;
ProgramWatch::ProgramWatch(ProgramWatch&&) noexcept = default;
ProgramWatch& ProgramWatch::operator=(ProgramWatch&&) noexcept = default;

bool ProgramWatch::Active() const { return state_ != nullptr; }

bool ProgramWatch::Poll(ProgramEnd& end) noexcept {
  if (state_ == nullptr) return false;
  try {
    ProgramWatchState& s = *state_;
    char buffer[4096];
    DWORD available = 0;
    // ReadFile would wait on an empty pipe, so the pipe is peeked first. The peek fails once the
    // pipe is drained and its write end closed, which also ends the loop.
    while (s.errors.get() != nullptr && PeekNamedPipe(s.errors.get(), nullptr, 0, nullptr, &available, nullptr) &&
           available > 0) {
      DWORD n = 0;
      if (!ReadFile(s.errors.get(), buffer, sizeof buffer, &n, nullptr) || n == 0) break;
      // With 4000 bytes kept and 200 read, 96 are taken and 104 counted as dropped. The kept size
      // never passes the limit, so the subtraction cannot wrap.
      const size_t take = std::min<size_t>(n, kErrorBytesKept - s.kept.size());
      s.kept.append(buffer, take);
      s.dropped += n - take;
    }
    if (WaitForSingleObject(s.process.get(), 0) != WAIT_OBJECT_0) {
      // Reached only while the program still runs, so one that ended by itself before a late poll
      // is not marked as timed out. Termination is only requested here; a later poll reports the
      // end.
      if (s.deadline != 0 && GetTickCount64() >= s.deadline && !s.timedOut) {
        TerminateProcess(s.process.get(), ERROR_TIMEOUT);
        s.timedOut = true;
      }
      return false;
    }
    DWORD code = 0;
    end = ProgramEnd{};
    end.lost = !GetExitCodeProcess(s.process.get(), &code);
    // Codes above 0x7FFFFFFF come out negative: 0xC0000005 gives -1073741819.
    end.code = static_cast<int32_t>(code);
    end.timedOut = s.timedOut;
    end.errors = std::move(s.kept);
    end.errorsDropped = s.dropped;
    state_.reset();
    return true;
  } catch (...) {
    end = ProgramEnd{};
    end.lost = true;
    state_.reset();
    return true;
  }
}

std::string SupervisorPath() { return {}; }

LaunchResult Launch(std::u16string_view program, const std::vector<std::u16string>& arguments,
                    const LaunchOptions& options, ProgramWatch& watch) noexcept {
  try {
    // Dropped before anything can fail, so a failed launch leaves the watch inactive.
    watch.state_.reset();
    if (program.find(u'\0') != std::u16string_view::npos) return {false, ERROR_INVALID_PARAMETER};
    std::u16string line;
    // CreateProcessW gets no separate application name and takes the first word of the line as the
    // program; quoting keeps a path with spaces whole.
    AppendQuoted(line, program);
    for (const std::u16string& argument : arguments) {
      if (argument.find(u'\0') != std::u16string::npos) return {false, ERROR_INVALID_PARAMETER};
      line.push_back(u' ');
      AppendQuoted(line, argument);
    }

    Handle input = OpenNull(GENERIC_READ);
    Handle output = OpenNull(GENERIC_WRITE);
    Handle errorsRead;
    Handle errorsWrite;
    if (options.captureErrors) {
      SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
      HANDLE readEnd = nullptr;
      HANDLE writeEnd = nullptr;
      if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return {false, static_cast<int>(GetLastError())};
      errorsRead = Handle(readEnd);
      errorsWrite = Handle(writeEnd);
      // CreatePipe made both ends inheritable; the read end stays with this process.
      SetHandleInformation(errorsRead.get(), HANDLE_FLAG_INHERIT, 0);
    } else {
      errorsWrite = OpenNull(GENERIC_WRITE);
    }
    if (input.get() == nullptr || output.get() == nullptr || errorsWrite.get() == nullptr) {
      return {false, static_cast<int>(GetLastError())};
    }

    // Only the three standard handles are inherited.
    HANDLE inherited[3] = {input.get(), output.get(), errorsWrite.get()};
    SIZE_T size = 0;
    // This call is expected to fail: it only yields the size to allocate.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return {false, static_cast<int>(GetLastError())};
    // Declared after the storage, so the list is deleted before its memory is freed, on every
    // return path.
    struct ListEnd {
      LPPROC_THREAD_ATTRIBUTE_LIST list;
      ~ListEnd() { DeleteProcThreadAttributeList(list); }
    } listEnd{attributes};
    // The list refers to the array rather than copying it, so the array must outlive the list.
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                   nullptr, nullptr)) {
      return {false, static_cast<int>(GetLastError())};
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = output.get();
    startup.StartupInfo.hStdError = errorsWrite.get();
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION started{};
    // CreateProcessW may write into the command line, so it gets a buffer of its own.
    std::u16string mutableLine = line;
    if (!CreateProcessW(nullptr, reinterpret_cast<LPWSTR>(mutableLine.data()), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                        &startup.StartupInfo, &started)) {
      return {false, static_cast<int>(GetLastError())};
    }
    CloseHandle(started.hThread);
    auto state = std::make_unique<ProgramWatchState>();
    state->process = Handle(started.hProcess);
    // This process's write end closes when Launch returns; while it stayed open, the pipe would
    // never be seen as closed.
    state->errors = std::move(errorsRead);
    if (options.timeoutSeconds > 0) {
      // Widened before multiplying: in 32 bits, anything above 2147483 seconds would overflow.
      state->deadline = GetTickCount64() + static_cast<ULONGLONG>(options.timeoutSeconds) * 1000;
    }
    watch.state_ = std::move(state);
    return {true, 0};
  } catch (...) {
    return {false, ERROR_NOT_ENOUGH_MEMORY};
  }
}

}  // namespace lp::platform
