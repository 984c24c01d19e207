// Programs are started by the shell (ShellExecuteExW): the default action of
// the file, shown normally, without error dialogs, in the host's current
// directory. The process handle the shell returns is closed at once; nobody
// waits for the program.
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "platform/Launch.h"

namespace lp::platform {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "wchar_t is UTF-16 on Windows");
static_assert((SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_UNICODE) == 0x4440);
static_assert(SW_SHOW == 5);
static_assert(sizeof(void*) != 8 || sizeof(SHELLEXECUTEINFOW) == 112, "the 64-bit request");

LaunchResult Launch(std::u16string_view program, std::u16string_view parameters) noexcept {
  try {
    // The shell takes zero-terminated texts: one holding U+0000 would be cut.
    if (program.find(u'\0') != std::u16string_view::npos ||
        parameters.find(u'\0') != std::u16string_view::npos) {
      return {false, ERROR_INVALID_PARAMETER};
    }
    const std::u16string file(program);
    const std::u16string arguments(parameters);

    SHELLEXECUTEINFOW request{};
    // The size of the structure of this target (112 bytes on 64-bit Windows,
    // 60 on 32-bit Windows).
    request.cbSize = sizeof(SHELLEXECUTEINFOW);
    request.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_UNICODE;
    request.hwnd = nullptr;
    request.lpVerb = nullptr;
    request.lpFile = reinterpret_cast<LPCWSTR>(file.c_str());
    request.lpParameters = reinterpret_cast<LPCWSTR>(arguments.c_str());
    request.lpDirectory = nullptr;
    request.nShow = SW_SHOW;

    if (!ShellExecuteExW(&request)) {
      const DWORD error = GetLastError();
      return {false, static_cast<int>(error)};
    }
    if (request.hProcess != nullptr) CloseHandle(request.hProcess);
    return {true, 0};
  } catch (...) {
    return {false, ERROR_NOT_ENOUGH_MEMORY};
  }
}

}  // namespace lp::platform
