#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Arguments.h"

namespace lp::platform {

bool SplitArguments(std::string_view parameters, std::vector<std::string>& arguments) {
  arguments.clear();
  std::string word;
  bool inWord = false;
  bool quoted = false;
  for (size_t i = 0; i < parameters.size();) {
    const char c = parameters[i];
    if (!quoted && (c == ' ' || c == '\t' || c == '\n')) {
      if (inWord) arguments.push_back(std::move(word));
      word.clear();
      inWord = false;
      ++i;
      continue;
    }
    inWord = true;
    if (c == '\\') {
      size_t count = 0;
      while (i < parameters.size() && parameters[i] == '\\') {
        ++count;
        ++i;
      }
      if (i < parameters.size() && parameters[i] == '"') {
        word.append(count / 2, '\\');
        if (count % 2 == 1) {
          word.push_back('"');
          ++i;
        }
      } else {
        word.append(count, '\\');
      }
    } else if (c == '"') {
      // "" inside quotes is a literal quote, as the C runtime reads it.
      if (quoted && i + 1 < parameters.size() && parameters[i + 1] == '"') {
        word.push_back('"');
        i += 2;
      } else {
        quoted = !quoted;
        ++i;
      }
    } else {
      word.push_back(c);
      ++i;
    }
  }
  if (inWord) arguments.push_back(std::move(word));
  return true;
}

}  // namespace lp::platform
