/*
 * Builds the path of hostname.exe from the system folder that Windows reports.
 */
#include <windows.h>

#include "fakes/QuickProgram.h"

namespace lp::fakes {

std::u16string QuickProgram() {
  wchar_t folder[MAX_PATH + 1];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH + 1);
  // Zero means failure; a length above MAX_PATH means the folder did not fit.
  if (length == 0 || length > MAX_PATH) return u"C:\\Windows\\System32\\hostname.exe";
  return std::u16string(reinterpret_cast<const char16_t*>(folder), length) + u"\\hostname.exe";
}

}  // namespace lp::fakes
