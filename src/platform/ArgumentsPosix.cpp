#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Arguments.h"

namespace lp::platform {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Characters that a backslash escapes inside double quotes.
bool IsEscapableInDoubleQuotes(char c) {
  return c == '$' || c == '`' || c == '"' || c == '\\' || c == '\n';
}

}  // namespace

bool SplitArguments(std::string_view parameters, std::vector<std::string>& arguments) {
  arguments.clear();
  std::string word;
  bool inWord = false;
  const size_t n = parameters.size();
  size_t i = 0;
  while (i < n) {
    const char c = parameters[i];
    if (IsBlank(c)) {
      if (inWord) {
        arguments.push_back(std::move(word));
        word.clear();
        inWord = false;
      }
      ++i;
    } else if (c == '\\') {
      if (i + 1 == n) {
        // A backslash at the very end has nothing to escape: it stays.
        word.push_back('\\');
        inWord = true;
        ++i;
      } else if (parameters[i + 1] == '\n') {
        i += 2;
      } else {
        word.push_back(parameters[i + 1]);
        inWord = true;
        i += 2;
      }
    } else if (c == '\'') {
      const size_t close = parameters.find('\'', i + 1);
      if (close == std::string_view::npos) return false;
      word.append(parameters.substr(i + 1, close - i - 1));
      inWord = true;
      i = close + 1;
    } else if (c == '"') {
      inWord = true;
      ++i;
      bool closed = false;
      while (i < n) {
        const char d = parameters[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < n && IsEscapableInDoubleQuotes(parameters[i + 1])) {
          if (parameters[i + 1] != '\n') word.push_back(parameters[i + 1]);
          i += 2;
        } else {
          word.push_back(d);
          ++i;
        }
      }
      if (!closed) return false;
    } else {
      word.push_back(c);
      inWord = true;
      ++i;
    }
  }
  if (inWord) arguments.push_back(std::move(word));
  return true;
}

}  // namespace lp::platform
