// A small Windows program that the launch tests start through the shell.
//   lp_launch_probe args OUT ARG...   writes its working directory and each ARG,
//                                     one per line in UTF-8, into the file OUT
//   lp_launch_probe wait GO OUT       waits up to 60 s for the file GO, then
//                                     writes "released" (or "timeout") into OUT
// Each result appears whole: it is written aside and then renamed.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

std::string Utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? static_cast<size_t>(size) : 1u, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(out.size() - 1);
  return out;
}

int WriteResult(const wchar_t* path, const std::string& text) {
  const std::wstring part = std::wstring(path) + L".part";
  FILE* file = _wfopen(part.c_str(), L"wb");
  if (file == nullptr) return 2;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  if (std::fclose(file) != 0 || !written) return 2;
  return MoveFileExW(part.c_str(), path, MOVEFILE_REPLACE_EXISTING) ? 0 : 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 3 && std::wcscmp(argv[1], L"args") == 0) {
    wchar_t directory[MAX_PATH + 1];
    const DWORD length = GetCurrentDirectoryW(MAX_PATH + 1, directory);
    if (length == 0 || length > MAX_PATH) return 2;
    std::string text = Utf8(directory) + "\n";
    for (int i = 3; i < argc; ++i) text += Utf8(argv[i]) + "\n";
    return WriteResult(argv[2], text);
  }
  if (argc == 4 && std::wcscmp(argv[1], L"wait") == 0) {
    for (int i = 0; i < 6000; ++i) {
      if (GetFileAttributesW(argv[2]) != INVALID_FILE_ATTRIBUTES) return WriteResult(argv[3], "released\n");
      Sleep(10);
    }
    return WriteResult(argv[3], "timeout\n");
  }
  return 1;
}
