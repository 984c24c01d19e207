/*
 * Splits a semicolon-separated list into items and looks each up in a name table; OpenLog walks
 * the resulting order to pick the type of each variadic argument it reads.
 */
#include "LogOptions.h"

#include <array>
#include <utility>

#include "logicprocessor/common/Ascii.h"

namespace lp::csvlog {
namespace {

constexpr std::array<std::pair<std::u16string_view, LogOption>, 5> kOptionNames{{
    {u"Source", LogOption::kSource},
    {u"Locking", LogOption::kLocking},
    {u"CSV Log Path", LogOption::kCsvLogPath},
    {u"Output Type", LogOption::kOutputType},
    {u"CSV Limit", LogOption::kCsvLimit},
}};

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

std::u16string_view Trim(std::u16string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}


std::optional<LogOption> FindOption(std::u16string_view name) {
  for (const auto& [known, option] : kOptionNames) {
    if (lp::text::AsciiEqualsIgnoringCase(name, known)) return option;
  }
  return std::nullopt;
}

}  // namespace

// An empty or blank list gives an empty vector, not nullopt; OpenLog then fails later, for want of
// a path.
std::optional<std::vector<LogOption>> ParseOptionList(std::u16string_view list) {
  std::vector<LogOption> options;
  while (!list.empty()) {
    const size_t end = list.find(u';');
    const std::u16string_view item = Trim(list.substr(0, end));
    // With no ';' left, the item above took the whole rest, so emptying the list ends the loop.
    list = end == std::u16string_view::npos ? std::u16string_view{} : list.substr(end + 1);
    if (item.empty()) continue;
    if (item.front() != u'%') return std::nullopt;
    // The second trim accepts "% Source"; a lone "%" leaves an empty name, which matches no entry.
    const std::optional<LogOption> option = FindOption(Trim(item.substr(1)));
    if (!option) return std::nullopt;
    for (LogOption seen : options) {
      if (seen == *option) return std::nullopt;
    }
    options.push_back(*option);
  }
  return options;
}

}  // namespace lp::csvlog
