// The core's dynamic symbol table holds the eight functions and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

TEST(ExportsTest, TheCoreExportsExactlyTheEightFunctions) {
  // The option -D reads the dynamic table, and --defined-only leaves out the symbols the library
  // imports.
  const std::string command = std::string("nm -D --defined-only ") + LP_CORE_LIBRARY;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> defined;
  std::string all;
  char line[1024];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    all += line;
    std::istringstream fields(line);
    std::string address, type, name;
    fields >> address >> type >> name;
    if (name.empty()) {  // a symbol without an address: "type name"
      // The name must be taken from type before type is overwritten by the first field.
      name = type;
      type = address;
    }
    // Keeping nm's type letter makes the comparison stricter: T is a global symbol in the code
    // section, so exported data would differ even under an expected name.
    defined.insert(type + " " + name);
  }
  ASSERT_EQ(pclose(pipe), 0) << all;
  EXPECT_EQ(defined, (std::set<std::string>{
                         "T CreateLogicProcessor", "T FeedAlertsTemplates", "T GetAlerterString",
                         "T GetLogicProcessor", "T InitLogicProcessor", "T ProcessEvents",
                         "T ReleaseLogicProcessor", "T ShutDownLogicProcessor"}))
      << all;
}

}  // namespace
