#include "ToolCommands.h"

namespace lp::host {

void AddToolCommands(CLI::App& app, ToolCommands& c) {
  c.test = app.add_subcommand("test", "Run the cases of a cases file through the rules; pass or fail each");
  c.test->add_option("cases", c.testArgs.cases, "The cases file (docs/testing-rules.md)")
      ->required()
      ->type_name("CASES.yaml");
  c.test->add_option("--config", c.testArgs.config, "The configuration file (default: $LOGICPROCESSOR_CONFIG)")
      ->type_name("FILE");
}

int RunToolCommands(ToolCommands& c, const std::function<bool(const char*, std::string&)>& resolveConfig) {
  if (c.test->parsed()) {
    if (!resolveConfig("test", c.testArgs.config)) return 2;
    return RunTest(c.testArgs);
  }
  return -1;
}

}  // namespace lp::host
