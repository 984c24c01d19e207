// Journal files written the way a journal writer writes them: entries in the
// journal's export format, imported by systemd-journal-remote into a file of
// the test's own (never the machine's journal).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace lp::e2e {

inline constexpr const char* kJournalRemote = "/lib/systemd/systemd-journal-remote";

struct JournalEntry {
  std::vector<std::pair<std::string, std::string>> fields;
};

// Appends `entries` to the journal file `journal` (made when missing), using
// `scratch` for the export file. `sequence` numbers the entries across calls
// (their times a second apart). False, with the importer's words, on failure.
inline bool AppendToJournal(const std::filesystem::path& scratch, const std::filesystem::path& journal,
                            const std::vector<JournalEntry>& entries, uint64_t& sequence, std::string& error) {
  std::string text;
  for (const JournalEntry& entry : entries) {
    ++sequence;
    text += "__REALTIME_TIMESTAMP=" + std::to_string(1700000000000000ull + sequence * 1000000) + "\n";
    text += "__MONOTONIC_TIMESTAMP=" + std::to_string(sequence * 1000) + "\n";
    text += "_BOOT_ID=0123456789abcdef0123456789abcdef\n";
    for (const auto& [name, value] : entry.fields) {
      if (value.find('\n') == std::string::npos) {
        text += name + "=" + value + "\n";
        continue;
      }
      // The export format's binary form: the name, a 64-bit little-endian length, the bytes.
      text += name + "\n";
      const uint64_t length = value.size();
      char bytes[8];
      std::memcpy(bytes, &length, 8);
      text.append(bytes, 8);
      text += value + "\n";
    }
    text += "\n";
  }
  const std::string input = (scratch / "entries.export").string();
  const std::string errors = (scratch / "journal-remote.txt").string();
  std::ofstream(input, std::ios::binary) << text;
  std::string output = "--output=" + journal.string();
  std::string program = kJournalRemote;
  std::string inputArgument = input;
  char* argv[] = {program.data(), output.data(), inputArgument.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, kJournalRemote, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ifstream in(errors);
    std::ostringstream said;
    said << in.rdbuf();
    error = std::string(kJournalRemote) + " failed: " + said.str();
    return false;
  }
  return true;
}

}  // namespace lp::e2e
