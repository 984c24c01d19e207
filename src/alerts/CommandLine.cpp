/*
 * Turns a configured command line into a program and arguments once, then builds the argument list
 * of each launch from them. ParseCommandLine splits off the program, splits the rest by the
 * platform's rules and records a failure in the result's error field. FillArguments expands
 * placeholders into a new list, so the parsed line stays unchanged for the next firing.
 */
#include "alerts/CommandLine.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alerts/TemplateExpansion.h"
#include "logicprocessor/common/Utf.h"
#include "platform/Arguments.h"

namespace lp {

namespace {

#ifdef _WIN32
constexpr int kInvalidParameters = 87;  // ERROR_INVALID_PARAMETER
#else
constexpr int kInvalidParameters = 22;  // EINVAL
#endif

}  // namespace

CommandParts SplitCommandLine(std::u16string_view commandLine) {
  CommandParts parts;
  bool inParameters = false;
  for (size_t i = 0; i < commandLine.size(); ++i) {
    const char16_t c = commandLine[i];
    if (inParameters) {
      // The rest of the line, as it stands.
      parts.parameters.assign(commandLine.substr(i));
      break;
    }
    if (c == u'"') {
      // The flag takes effect at the next character, so the quote itself is left out, and a line
      // that ends with it gets empty parameters.
      if (!parts.program.empty()) inParameters = true;
    } else {
      parts.program.push_back(c);
    }
  }
  return parts;
}

CommandLine ParseCommandLine(std::u16string_view text) {
  CommandLine line;
  line.text.assign(text);
  CommandParts parts = SplitCommandLine(text);
  line.program = std::move(parts.program);
  // Programs receive arguments as null-terminated strings, so text behind a null character would
  // be lost. Such a line keeps its program but gets an error and no arguments.
  if (parts.parameters.find(u'\0') != std::u16string::npos) {
    line.error = kInvalidParameters;
    return line;
  }
  std::vector<std::string> words;
  if (!platform::SplitArguments(text::ToUtf8(parts.parameters), words)) {
    line.error = kInvalidParameters;
    return line;
  }
  line.arguments.reserve(words.size());
  for (const std::string& word : words) line.arguments.push_back(text::ToUtf16(word));
  return line;
}

std::vector<std::u16string> FillArguments(const CommandLine& line, const AlertTemplates* record, EventRow* row,
                                          EventRowset* rowset) {
  std::vector<std::u16string> arguments;
  arguments.reserve(line.arguments.size());
  for (const std::u16string& argument : line.arguments) {
    const bool mayHoldPlaceholder = argument.find(u'%') != std::u16string::npos;
    arguments.push_back(mayHoldPlaceholder && row != nullptr && rowset != nullptr
                            ? ExpandTemplate(record, argument, row, rowset)
                            : argument);
  }
  return arguments;
}

}  // namespace lp
