/*
 * Checks that control characters reach the terminal as visible escapes, both through the text
 * function and stream and in the printed summary.
 */
#include "TerminalText.h"

#include <gtest/gtest.h>

#include <sstream>

#include "Summary.h"

namespace lp::host {
namespace {

TEST(TerminalTextTest, ControlCharactersBecomeVisibleEscapes) {
  // Tab, newline and other UTF-8 text pass unchanged. The "31m" is a literal of its own because a
  // hex escape would swallow its digits.
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain host-1", "plain host-1"},
      {"\x1b[2J\x1b]0;owned\a", "\\x1B[2J\\x1B]0;owned\\x07"},
      {"cr\rback\bdel\x7f", "cr\\x0Dback\\x08del\\x7F"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"tab\tand\nline", "tab\tand\nline"},
      {"c1 \xC2\x9B" "31m csi", "c1 \\u009B31m csi"},
      {"caf\xC3\xA9 \xC2\xA0nbsp \xE2\x82\xAC", "caf\xC3\xA9 \xC2\xA0nbsp \xE2\x82\xAC"},
      {"lead at the end \xC2", "lead at the end \xC2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TerminalText(c.in), c.out) << c.in;
    std::ostringstream streamed;
    {
      // The scope ends the stream before the result is read: a final 0xC2 may start a C1 control,
      // so it can only be written once nothing more follows.
      TerminalStream safe(streamed);
      for (char ch : c.in) safe << ch;  // byte by byte, across the two bytes of a C1 control
    }
    EXPECT_EQ(streamed.str(), c.out) << c.in;
  }
}

TEST(TerminalTextTest, TheSummaryEscapesComputerNames) {
  Stats stats;
  ComputerSummary computer;
  computer.kind = "Syslog";
  computer.computer = "evil\x1b]0;title\a\x1b[2J";
  stats.computers.push_back(computer);
  std::ostringstream out;
  PrintSummary(stats, out);
  EXPECT_EQ(out.str().find('\x1b'), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("evil\\x1B]0;title\\x07\\x1B[2J (Syslog)"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace lp::host
