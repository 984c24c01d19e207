/*
 * Declares the tool subcommands with CLI11 and, once the command line is parsed, runs the chosen
 * one. The options write straight into the fields of one ToolCommands object that both functions
 * share. AddToolCommands must therefore fill it before parsing, it must stay in place while the
 * parser can write to it, and RunToolCommands reads it afterwards.
 */
#include "ToolCommands.h"

namespace lp::host {

void AddToolCommands(CLI::App& app, ToolCommands& c) {
  c.test = app.add_subcommand("test", "Run the cases of a cases file through the rules; pass or fail each");
  c.test->add_option("cases", c.testArgs.cases, "The cases file (docs/testing-rules.md)")
      ->required()
      ->type_name("CASES.yaml");
  // Not marked as required, because RunToolCommands passes the field to resolveConfig before the
  // cases run.
  c.test->add_option("--config", c.testArgs.config, "The configuration file (default: $LOGICPROCESSOR_CONFIG)")
      ->type_name("FILE");

  ReplayArguments& r = c.replayArgs;
  c.replay = app.add_subcommand("replay", "Run logs through two configurations and show what the change does");
  c.replay->add_option("--config", r.config, "The configuration in force (default: $LOGICPROCESSOR_CONFIG)")
      ->type_name("OLD");
  c.replay->add_option("--against", r.against, "The changed configuration")->required()->type_name("NEW");
  c.replay->add_option("inputs", r.inputs, "Log files or folders")->required()->type_name("FILE");
  // The match is exact, so "JSON" is refused during parsing and RunToolCommands has only one
  // spelling to compare with. The empty description keeps the validator's own list out of the
  // help, since the option's text already names the values.
  c.replay->add_option("--format", c.replayFormat, "text (the default) or json")
      ->type_name("FORMAT")
      ->check(CLI::IsMember({"text", "json"}).description(""));
  // Both ends are allowed, so 0 is accepted.
  c.replay->add_option("--examples", r.examples, "Example rows shown per change of rule (default 3)")
      ->type_name("N")
      ->check(CLI::Range(0, 1000).description(""));
  c.replay->add_option("--kind", c.replayKind, "auto (by the first line, the default), syslog or w3c")
      ->type_name("KIND")
      ->check(CLI::IsMember({"auto", "syslog", "w3c"}, CLI::ignore_case).description(""));
  c.replay->add_option("--computer", r.computer, "As for process")->type_name("NAME");

  c.sigma = app.add_subcommand("sigma", "Convert Sigma rules into rules of this product");
  c.sigma->add_option("inputs", c.sigmaArgs.inputs, "Sigma rule files or folders")->required()->type_name("FILE");
  c.sigma->add_option("--map", c.sigmaArgs.map, "A field map that extends the built-in one (docs/testing-rules.md)")
      ->type_name("FILE");
  c.sigma->add_option("--output", c.sigmaArgs.output, "Where the rules go (default: standard output)")
      ->type_name("FILE");
}

int RunToolCommands(ToolCommands& c, const std::function<bool(const char*, std::string&)>& resolveConfig) {
  if (c.test->parsed()) {
    if (!resolveConfig("test", c.testArgs.config)) return 2;
    return RunTest(c.testArgs);
  }
  if (c.replay->parsed()) {
    if (!resolveConfig("replay", c.replayArgs.config)) return 2;
    c.replayArgs.json = c.replayFormat == "json";
    c.replayArgs.kind = c.replayKind == "syslog" ? InputKind::Syslog
                        : c.replayKind == "w3c"  ? InputKind::W3c
                                                 : InputKind::Auto;
    return RunReplay(c.replayArgs);
  }
  // A conversion is given no configuration, so resolveConfig is not asked and a missing
  // configuration cannot stop it.
  if (c.sigma->parsed()) return RunSigma(c.sigmaArgs);
  return -1;
}

}  // namespace lp::host
