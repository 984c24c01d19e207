// How a command line is split into the program and its parameters.
#include <gtest/gtest.h>

#include "alerts/Commands.h"
#include "fakes/FakeWorld.h"

namespace lp {
namespace {

using fakes::Utf8;

TEST(CommandLineTest, SplitsProgramAndParametersAtTheFirstQuoteAfterTheProgram) {
  struct Case {
    const char16_t* line;
    const char16_t* program;
    const char16_t* parameters;
  };
  // Leading quotes are skipped, two as well as one. The program then runs to the next quote, which
  // is dropped, and the rest is kept untouched with its leading space. Thus prog"arg" gives prog
  // and arg", and a line without quotes is all program, spaces included.
  const Case cases[] = {
      {u"\"/opt/my tools/run\" -a \"b c\"", u"/opt/my tools/run", u" -a \"b c\""},
      {u"/usr/bin/logger hello world", u"/usr/bin/logger hello world", u""},
      {u"\"\"/bin/prog\" x", u"/bin/prog", u" x"},
      {u"prog\"arg\"", u"prog", u"arg\""},
      {u"\"prog\"", u"prog", u""},
      {u"\"\"", u"", u""},
      {u"", u"", u""},
  };
  for (const Case& c : cases) {
    const CommandParts parts = SplitCommandLine(c.line);
    EXPECT_EQ(Utf8(parts.program), Utf8(c.program)) << Utf8(c.line);
    EXPECT_EQ(Utf8(parts.parameters), Utf8(c.parameters)) << Utf8(c.line);
  }
}

}  // namespace
}  // namespace lp
