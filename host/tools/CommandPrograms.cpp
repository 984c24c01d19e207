/*
 * Finds rules whose command names a program that this machine cannot start.
 * FindCommandProgramProblems walks the rules of the defaults and of each computer in the outline,
 * for both kinds of log, and has ProgramProblem judge each command. The rules come from the
 * settings, while the configuration text supplies the computer names and the places to point at.
 * Both must therefore describe the same configuration.
 */
#include "CommandPrograms.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "ConfigOutline.h"
#include "logicprocessor/common/Utf.h"
#include "logicprocessor/common/Released.h"

namespace lp::tools {
namespace {

// The program part of a command line, split as the engine splits it: every
// character up to a double quote that follows at least one of them, the
// double quotes before it dropped.
std::string ProgramOf(std::u16string_view commandLine) {
  // For "/opt/my tool" -x the leading quote is dropped and the second one ends the program, giving
  // /opt/my tool. Blanks do not end it.
  std::u16string program;
  for (char16_t c : commandLine) {
    if (c == u'"') {
      if (!program.empty()) break;
    } else {
      program.push_back(c);
    }
  }
  return lp::text::ToUtf8(program);
}

// The test for a regular file is needed because folders usually carry the execute permission too,
// and access would accept them.
bool IsExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// stat follows symbolic links, so a link whose target is gone counts as not existing.
bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

std::string ProgramProblem(std::u16string_view commandLine) {
  const std::string program = ProgramOf(commandLine);
  if (program.empty()) return "the command names no program";
  // A name with a slash is taken as a path and not searched for. Existence is tested first, so
  // that a missing file and one that is not executable get different messages.
  if (program.find('/') != std::string::npos) {
    if (!Exists(program)) return "the program " + program + " does not exist";
    if (!IsExecutableFile(program)) return "the program " + program + " is not an executable file";
    return {};
  }
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    // An empty entry in PATH stands for the current folder: with /bin::/usr/bin, the second try is
    // ./ and the name.
    if (IsExecutableFile((folder.empty() ? std::string(".") : folder) + "/" + program)) return {};
  }
  return "the program " + program + " is not found on PATH";
}

std::vector<Warning> FindCommandProgramProblems(const std::string& file, std::string_view text,
                                                IRulesSettings& settings) {
  const ConfigOutline outline = ReadOutline(text);
  std::vector<std::u16string> computers{u"(defaults)"};
  for (const NamedPlace& c : outline.computers) computers.push_back(lp::text::ToUtf16(c.name));
  std::set<std::string> seen;
  std::vector<Warning> problems;
  for (const std::u16string& computer : computers) {
    for (int32_t kind : {kProcessorKindSyslog, kProcessorKindW3c}) {
      Released<RuleList> list(settings.GetRules(computer.c_str(), kind));
      if (!list) continue;
      for (uint32_t i = 0; i < list->GetCount(); ++i) {
        RuleDefinition* rule = list->GetRule(i);
        RuleActions* actions = rule->HasActions() != 0 ? rule->GetActions() : nullptr;
        if (actions == nullptr || !actions->GetRunCommand()) continue;
        const std::string name = lp::text::ToUtf8(rule->GetName());
        // The same rule can be listed by several computers and for both kinds; its name lets it
        // through once, so it gives at most one warning.
        if (!seen.insert(name).second) continue;
        const std::string problem = ProgramProblem(actions->GetCommandLine());
        if (problem.empty()) continue;
        auto place = outline.rules.find(name);
        // The place stays 0:0 when the outline does not know the rule.
        Warning w{file, 0, 0, "rule " + name + ": " + problem};
        if (place != outline.rules.end()) {
          w.line = place->second.line;
          w.column = place->second.column;
        }
        problems.push_back(std::move(w));
      }
    }
  }
  return problems;
}

std::vector<Warning> CommandProgramProblems(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  Released<IRulesSettings> settings(CreateRulesSettings());
  if (!settings) return {};
  return FindCommandProgramProblems(path, text.str(), *settings);
}

// Writes out all problems before refusing, so they can be mended in one go.
bool CommandProgramsCanStart(const std::string& path, std::string_view what, std::ostream& err) {
  const std::vector<Warning> problems = CommandProgramProblems(path);
  for (const Warning& p : problems) err << p.file << ":" << p.line << ":" << p.column << ": error: " << p.message << "\n";
  if (problems.empty()) return true;
  err << "logicprocessor: " << what << " does not start while a rule's command cannot be started\n";
  return false;
}

}  // namespace lp::tools
