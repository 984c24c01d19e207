// `logicprocessor test CASES.yaml --config FILE`: every case of the cases file
// through the real engine, a pass or fail line each, the count last.
#include <fstream>
#include <iostream>
#include <sstream>

#include "CaseRunner.h"
#include "CasesFile.h"
#include "Commands.h"
#include "DryRun.h"

namespace lp::host {

// Answers 0 when no case failed, 1 when one did, and 2 when no case was run because the cases file
// or the configuration was refused.
int RunTest(const TestArguments& args) {
  std::ifstream in(args.cases, std::ios::binary);
  if (!in) {
    std::cerr << "logicprocessor test: " << args.cases << ": cannot be read\n";
    return 2;
  }
  std::ostringstream text;
  text << in.rdbuf();
  const lp::tools::CasesFile file = lp::tools::ReadCases(text.str());
  // One mistake refuses the whole file, so a count is never printed for only a part of its cases.
  if (!file.errors.empty()) {
    for (const lp::tools::CaseError& e : file.errors) {
      std::cerr << args.cases << ":" << e.place.line << ":" << e.place.column << ": " << e.message << "\n";
    }
    std::cerr << "logicprocessor test: the cases file " << args.cases << " was refused (" << file.errors.size()
              << (file.errors.size() == 1 ? " mistake" : " mistakes") << ")\n";
    return 2;
  }
  // Comes before the CaseRunner is made, which is handed no configuration of its own.
  if (!LoadConfigurationOrReport(args.config)) return 2;
  SetDryRun(true);
  SetDryRunKeepsFiredRows(true);
  size_t passed = 0, failed = 0;
  {
    lp::tools::CaseRunner runner;
    for (const lp::tools::TestCase& c : file.cases) {
      std::vector<std::string> failures;
      // An exception becomes a failure of this case alone, with its text as the reason, and the
      // cases after it still run.
      try {
        failures = lp::tools::CompareCase(c, runner.Run(c));
      } catch (const std::exception& error) {
        failures.push_back(error.what());
      }
      if (failures.empty()) {
        ++passed;
        std::cout << "PASS " << c.name << "\n";
        continue;
      }
      ++failed;
      std::cout << "FAIL " << c.name << " (" << args.cases << ":" << c.place.line << ":" << c.place.column << ")\n";
      for (const std::string& f : failures) std::cout << "     " << f << "\n";
    }
  }
  std::cout << passed << " passed, " << failed << " failed\n";
  return failed == 0 ? 0 : 1;
}

}  // namespace lp::host
