// LogicProcessor.dll's export table holds the eight functions and nothing else.
#include <gtest/gtest.h>
#include <windows.h>

#include <set>
#include <string>

namespace {

// One named entry of the export table. Ordering looks at the name alone, so a set holds one entry
// for each name.
struct Export {
  std::string name;
  bool code = false;       // the address lies in an executable section
  bool forwarded = false;  // the entry names a function of another DLL
  bool operator<(const Export& other) const { return name < other.name; }
};

// The named exports of the loaded module `module`, read from its PE headers.
std::set<Export> NamedExports(HMODULE module, std::string& problem) {
  std::set<Export> exports;
  // The handle of a loaded module is its base address. Addresses in the headers are relative to
  // it, so adding them to base is enough and no file offsets are needed.
  const auto* base = reinterpret_cast<const unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) {
    problem = "no DOS header";
    return exports;
  }
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  // The 64-bit optional header has its own layout, so the magic number must match before the data
  // directories are read through it.
  if (nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    problem = "not a 64-bit PE image";
    return exports;
  }
  const IMAGE_DATA_DIRECTORY& directory =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (directory.VirtualAddress == 0) {
    problem = "no export table";
    return exports;
  }
  const auto* table = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + directory.VirtualAddress);
  const auto* names = reinterpret_cast<const DWORD*>(base + table->AddressOfNames);
  // Names and ordinals run in parallel: entry i of one belongs to entry i of the other. The
  // ordinal found there is an index into functions, which has an order of its own.
  const auto* ordinals = reinterpret_cast<const WORD*>(base + table->AddressOfNameOrdinals);
  const auto* functions = reinterpret_cast<const DWORD*>(base + table->AddressOfFunctions);
  const IMAGE_SECTION_HEADER* sections = IMAGE_FIRST_SECTION(nt);
  for (DWORD i = 0; i < table->NumberOfNames; ++i) {
    Export entry;
    entry.name = reinterpret_cast<const char*>(base + names[i]);
    const DWORD address = functions[ordinals[i]];
    // An address inside the export directory itself points to the text naming another DLL's
    // function, not to code.
    entry.forwarded = address >= directory.VirtualAddress &&
                      address < directory.VirtualAddress + directory.Size;
    // An address that falls in no section leaves code false, which the test reports.
    for (WORD s = 0; s < nt->FileHeader.NumberOfSections; ++s) {
      const IMAGE_SECTION_HEADER& section = sections[s];
      if (address >= section.VirtualAddress &&
          address < section.VirtualAddress + section.Misc.VirtualSize) {
        entry.code = (section.Characteristics & IMAGE_SCN_MEM_EXECUTE) != 0;
      }
    }
    exports.insert(entry);
  }
  // A function without a name never shows up in the loop above. Nine functions with eight names
  // give a difference of 1, and the names are still returned beside the problem.
  if (table->NumberOfFunctions != table->NumberOfNames) {
    problem = "exports by ordinal only: " +
              std::to_string(table->NumberOfFunctions - table->NumberOfNames);
  }
  return exports;
}

TEST(ExportsTest, TheCoreExportsExactlyTheEightFunctions) {
  HMODULE module = LoadLibraryA(LP_CORE_LIBRARY);
  ASSERT_NE(module, nullptr) << "LoadLibrary failed with error " << GetLastError();
  std::string problem;
  const std::set<Export> exports = NamedExports(module, problem);
  // The entries hold copies of the names, so the module can go before they are compared.
  FreeLibrary(module);
  EXPECT_EQ(problem, "");
  std::set<std::string> names;
  for (const Export& entry : exports) {
    names.insert(entry.name);
    EXPECT_TRUE(entry.code) << entry.name << " is not code";
    EXPECT_FALSE(entry.forwarded) << entry.name << " is forwarded";
  }
  EXPECT_EQ(names, (std::set<std::string>{"CreateLogicProcessor", "FeedAlertsTemplates",
                                          "GetAlerterString", "GetLogicProcessor",
                                          "InitLogicProcessor", "ProcessEvents",
                                          "ReleaseLogicProcessor", "ShutDownLogicProcessor"}));
}

}  // namespace
