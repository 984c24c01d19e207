// `logicprocessor replay --config OLD --against NEW FILES...`: the same logs
// through both configurations (each a dry run of `process`), and what changes.
#include <iostream>
#include <memory>

#include "CaseCheck.h"
#include "Commands.h"
#include "alerts/CommandLine.h"
#include "DryRun.h"
#include "Pipeline.h"
#include "ReplayDiff.h"
#include "Templates.h"
#include "TerminalText.h"
#include "logicprocessor/common/Released.h"
#include "logicprocessor/common/Utf.h"

namespace lp::host {
namespace {

// Both kinds of rows get an empty subject and the one kReplayBody for e-mail, SMS and network, so
// no wording differs between syslog and W3C alerts.
AlertTemplateSet ReplayTemplates() {
  AlertTemplateSet set = DefaultTemplates();
  for (AlertTemplates* t : {&set.syslog, &set.w3c}) {
    t->emailSubject.clear();
    t->emailMessage = t->smsMessage = t->networkMessage = lp::tools::kReplayBody;
  }
  return set;
}

// The commands of fired rules, from the configuration of the run under way.
class Commands {
 public:
  // Must come before each run: it drops the settings of the configuration before, which would
  // otherwise answer the lookups of the second run.
  void NewRun() { settings.reset(); }

  lp::tools::FiredCommand Of(const std::u16string& computer, bool w3c, const std::string& rule) {
    if (!settings) settings.reset(CreateComponentRulesSettings());
    lp::tools::FiredCommand fired;
    Released<RuleList> rules(settings->GetRules(computer.c_str(), w3c ? kProcessorKindW3c : kProcessorKindSyslog));
    if (rules == nullptr) return fired;
    for (uint32_t i = 0; i < rules->GetCount(); ++i) {
      RuleDefinition* r = rules->GetRule(i);
      RuleActions* a = r->GetActions();
      if (a == nullptr || lp::text::ToUtf8(r->GetName()) != rule) continue;
      fired.runs = a->GetRunCommand();
      // A rule's command as configured: replay counts the commands of each
      // rule and computer, not the values a row would put into them.
      const lp::CommandLine line = lp::ParseCommandLine(a->GetCommandLine() != nullptr ? a->GetCommandLine() : u"");
      fired.command = lp::tools::ShownCommand(line.program, line.arguments);
      break;
    }
    return fired;
  }

 private:
  Released<IRulesSettings> settings;
};

}  // namespace

int RunReplay(const ReplayArguments& args) {
  for (const std::string& input : args.inputs) {
    if (input == "-") {
      std::cerr << "logicprocessor replay: standard input cannot be read twice; give files or folders\n";
      return 2;
    }
  }
  if (args.inputs.empty()) {
    std::cerr << "logicprocessor replay: give the log files or folders to replay\n";
    return 2;
  }
  SetDryRun(true);
  SetDryRunKeepsFiredRows(true);
  const AlertTemplateSet templates = ReplayTemplates();
  lp::tools::ReplayDiff diff(args.examples);
  Commands commands;
  const lp::tools::CommandLookup lookup = [&](const std::u16string& computer, bool w3c, const std::string& rule) {
    return commands.Of(computer, w3c, rule);
  };
  SetBatchObserver([&](lp::rowset::Rowset& rows, std::string_view xml) { diff.AddBatch(rows, xml, lookup, TakeDryRunSuppressions()); });
  // Declared after diff, commands and lookup, so it is destroyed before them: the observer, which
  // holds references to all three, is gone on each return and on an exception.
  struct Unobserve {
    ~Unobserve() { SetBatchObserver({}); }
  } unobserve;

  ProcessArguments run;
  run.inputs = args.inputs;
  run.alerts = "/dev/null";
  run.kind = args.kind;
  run.computer = args.computer;
  run.progress = false;
  run.summary = false;
  run.templates = &templates;
  for (const std::string* config : {&args.config, &args.against}) {
    run.config = *config;
    commands.NewRun();
    // The addresses are compared, not the paths, so the second pass starts a new run even when
    // both options name the same file.
    if (config == &args.against) diff.StartNewRun();
    const int status = RunProcess(run);
    if (status != 0) {
      std::cerr << "logicprocessor replay: the run under " << *config << " did not complete (status " << status
                << "); nothing is compared\n";
      return status;
    }
  }
  // Checked before anything is written, as a difference would mean nothing if the two runs saw
  // different rows.
  if (!diff.SameRows()) {
    std::cerr << "logicprocessor replay: the two runs did not read the same rows (did the files change?)\n";
    return 1;
  }
  if (args.json) {
    diff.WriteJson(std::cout, args.config, args.against);
  } else {
    // The examples are rows of the logs: their control characters escaped.
    TerminalStream out(std::cout);
    diff.WriteText(out, args.config, args.against);
  }
  return 0;
}

}  // namespace lp::host
