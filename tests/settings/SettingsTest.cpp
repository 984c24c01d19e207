// What the settings objects answer for a loaded configuration: rules in order
// with every field, computer flags and schedules, name resolution, general
// settings, and how snapshots are shared, reloaded and found.
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "SettingsTestSupport.h"
#include "logicprocessor/settings/ExtractedFields.h"

namespace lp::settings::testing {
namespace {

// Several tests below share this text, and ReloadRefusesABrokenFileWhole edits a copy by searching
// for "alert_level: 5" and "count: 5". Both strings must stay present, and their first occurrence
// must stay in the web-5xx rule and the ssh threshold. The set "all" names the set "base", so the
// text also covers nested sets, and "quiet" names plain both directly and through "base".
constexpr const char* kConfig = R"(
general:
  log_directory: logs
  debug_logging: true
  database_url: sqlite:data/archive.db
rules:
  - name: ssh
    kind: syslog
    alert_level: 4
    filter: PROGRAM == "sshd"
    threshold: {count: 5, interval: 120}
    schedule_mode: outside
    actions:
      archive: false
      email: {users: [alice, bob], groups: security}
      sms: {users: [carol]}
      network: {groups: [noc, "R&D"]}
      command: '"/usr/bin/notify" --rule ssh'
  - name: kernel
    kind: syslog
    alert_level: 2
    schedule_mode: in
  - name: plain
    kind: syslog
    alert_level: 1
  - name: web-5xx
    kind: w3c
    alert_level: 5
    filter: SC_STATUS >= 500
rule_sets:
  base: [kernel, plain]
  all: [ssh, base, web-5xx]
computers:
  - name: web01
    sources: [web01.example.com]
    schedule: {mon-fri: 08-18}
    rules: [all]
  - name: quiet
    enabled: false
    accept: [w3c]
    archive_all: true
    schedule: "ffffff,0,0,0,0,0,1,"
    rules: [plain, base, plain]
defaults:
  accept: syslog
  schedule: {sat-sun: all}
  rules: [base]
)";

TEST_F(SettingsFixture, RulesComeInOrderWithEveryField) {
  LoadText(kConfig);
  auto settings = MakeRulesSettings();
  // web01 uses the set "all", which unfolds in place to ssh, kernel, plain, web-5xx. Asking for
  // one kind then filters that sequence without reordering it, so web-5xx drops out here and is
  // the one rule left for W3C.
  EXPECT_EQ(RuleNames(*settings, u"web01", kProcessorKindSyslog),
            (std::vector<std::string>{"ssh", "kernel", "plain"}));
  EXPECT_EQ(RuleNames(*settings, u"web01", kProcessorKindW3c), (std::vector<std::string>{"web-5xx"}));
  // A rule named again, directly or through a set, is tried once, where it came first.
  EXPECT_EQ(RuleNames(*settings, u"quiet", kProcessorKindSyslog), (std::vector<std::string>{"plain", "kernel"}));
  // Any kind other than 1 is W3C.
  EXPECT_EQ(RuleNames(*settings, u"web01", 7), (std::vector<std::string>{"web-5xx"}));

  RuleListPtr list(settings->GetRules(u"web01", kProcessorKindSyslog));
  // The indexes follow the order checked above: 0 is ssh, 1 is kernel, 2 is plain. The rule
  // pointers are raw, so the list that holds them has to stay in scope while they are used.
  RuleDefinition* ssh = list->GetRule(0);
  EXPECT_EQ(ssh->GetAlertLevel(), 4);
  EXPECT_TRUE(ssh->IsThresholdEnabled());
  EXPECT_EQ(ssh->GetThresholdCount(), 5);
  EXPECT_EQ(ssh->GetThresholdInterval(), 120);
  // The mode is a number: 2 for "outside", 1 for "in" (kernel, below) and 0 when the rule has no
  // schedule_mode (plain, below).
  EXPECT_EQ(ssh->GetNotMode(), 2);
  EXPECT_EQ(Utf8(ssh->GetFilterDefinition()->GetExpression()), "PROGRAM == \"sshd\"");
  ASSERT_NE(ssh->HasActions(), 0);
  RuleActions* actions = ssh->GetActions();
  ASSERT_NE(actions, nullptr);
  EXPECT_FALSE(actions->GetArchive());
  // The configuration has no separate switch for the alert. Naming recipients under email, sms or
  // network is what turns that alert on.
  EXPECT_TRUE(actions->GetEmailAlert());
  // Recipients come back as one text joined with semicolons. A single unbracketed value, such as
  // "security" for the groups, counts as a list of one.
  EXPECT_EQ(Utf8(actions->GetEmailUsers()->GetText()), "alice;bob");
  EXPECT_EQ(Utf8(actions->GetEmailGroups()->GetText()), "security");
  EXPECT_TRUE(actions->GetSmsAlert());
  EXPECT_EQ(Utf8(actions->GetSmsUsers()->GetText()), "carol");
  // sms names users but no groups. The groups object still exists and its text is empty, so a
  // caller needs no null check for this case.
  EXPECT_EQ(Utf8(actions->GetSmsGroups()->GetText()), "");
  EXPECT_TRUE(actions->GetNetworkAlert());
  EXPECT_EQ(Utf8(actions->GetNetworkGroups()->GetText()), "noc;R&D");
  EXPECT_TRUE(actions->GetRunCommand());
  // The YAML single quotes are gone, while the double quotes inside them belong to the command
  // line and survive.
  EXPECT_EQ(Utf8(actions->GetCommandLine()), "\"/usr/bin/notify\" --rule ssh");

  // A rule without actions archives and sends nothing else; without a
  // threshold and a filter it passes every row, always.
  RuleDefinition* plain = list->GetRule(2);
  EXPECT_FALSE(plain->IsThresholdEnabled());
  EXPECT_EQ(plain->GetNotMode(), 0);
  EXPECT_EQ(Utf8(plain->GetFilterDefinition()->GetExpression()), "");
  ASSERT_NE(plain->GetActions(), nullptr);
  EXPECT_TRUE(plain->GetActions()->GetArchive());
  EXPECT_FALSE(plain->GetActions()->GetEmailAlert());
  EXPECT_FALSE(plain->GetActions()->GetSmsAlert());
  EXPECT_FALSE(plain->GetActions()->GetNetworkAlert());
  EXPECT_FALSE(plain->GetActions()->GetRunCommand());
  EXPECT_EQ(list->GetRule(1)->GetNotMode(), 1);

  // The list holds three rules, so index 3 is the first one past the end. It throws instead of
  // returning null.
  EXPECT_THROW(list->GetRule(3), std::out_of_range);
}

// Keyed thresholds, suppression and extractors (from a computer, the
// defaults and a rule set in its mapping form) reach the engine.
TEST_F(SettingsFixture, ThresholdKeysSuppressionAndExtractors) {
  // Computer "a" reaches brute and its extractor through two levels, both to ssh, while "b" uses
  // plain directly and so meets no set. The defaults have an extractor of their own and also use
  // the set ssh, which lets the checks below tell the sources apart.
  LoadText(R"(
rules:
  - name: brute
    kind: syslog
    alert_level: 4
    filter: MESSAGE contains "Failed password" and SRC_IP != ""
    threshold: {count: 5, interval: 120, by: [SRC_IP, USER], counts: reached, held: discard, max_keys: 50}
    suppress: {for: 600, by: [SRC_IP]}
  - name: plain
    kind: syslog
    alert_level: 1
rule_sets:
  ssh:
    rules: [brute]
    extract: {pattern: 'Failed password for (invalid user )?(?P<USER>\S+) from (?P<SRC_IP>[0-9a-fA-F.:]+)'}
  both: [ssh, plain]
computers:
  - name: a
    rules: [both]
    extract: [{field: PROGRAM, pattern: '^(?P<DAEMON>[a-z]+)'}, {kind: w3c, pattern: 'x(?P<W>.)'}]
  - name: b
    rules: [plain]
defaults:
  rules: [ssh]
  extract: {pattern: 'host=(?P<HOST>\S+)'}
)");
  auto settings = MakeRulesSettings();
  RuleListPtr list(settings->GetRules(u"a", kProcessorKindSyslog));
  RuleDefinition* brute = list->GetRule(0);
  // Key fields are joined with commas in the order written, unlike the recipients of an action,
  // which are joined with semicolons.
  EXPECT_EQ(Utf8(brute->GetThresholdKeyFields()), "SRC_IP,USER");
  EXPECT_EQ(brute->GetThresholdCounting(), RuleDefinition::kThresholdCountsReached);
  EXPECT_FALSE(brute->KeepsHeldRows());
  EXPECT_EQ(brute->GetThresholdMaxKeys(), 50);
  EXPECT_EQ(brute->GetSuppressInterval(), 600);
  EXPECT_EQ(Utf8(brute->GetSuppressKeyFields()), "SRC_IP");
  // max_keys was given for the threshold but not for the suppression. The 50 does not carry over,
  // and the suppression gets the default.
  EXPECT_EQ(brute->GetSuppressMaxKeys(), RuleDefinition::kDefaultMaxKeys);
  RuleDefinition* plain = list->GetRule(1);
  // A rule with neither threshold nor suppress still answers these getters: it counts matched
  // rows, keeps held rows, has no key fields, and an interval of 0 stands for no suppression.
  EXPECT_EQ(plain->GetThresholdCounting(), RuleDefinition::kThresholdCountsMatched);
  EXPECT_TRUE(plain->KeepsHeldRows());
  EXPECT_EQ(Utf8(plain->GetThresholdKeyFields()), "");
  EXPECT_EQ(plain->GetSuppressInterval(), 0);

  // Flattens the extractors of one computer and kind into "FIELD pattern" strings, so that order,
  // field and pattern are compared in one go. The strings are copies and remain valid after the
  // list is released.
  auto patterns = [&](const char16_t* computer, int32_t kind) {
    std::vector<std::string> out;
    ExtractorList* extractors = settings->GetExtractors(computer, kind);
    // A null list is accepted as "no extractors" and becomes an empty vector. There is nothing to
    // release on this path.
    if (extractors == nullptr) return out;
    for (uint32_t i = 0; i < extractors->GetCount(); ++i) {
      out.push_back(Utf8(extractors->GetField(i)) + " " + Utf8(extractors->GetPattern(i)));
    }
    // The count itself is the first invalid index, so this checks the upper bound for whatever
    // length the list has.
    EXPECT_THROW(extractors->GetPattern(extractors->GetCount()), std::out_of_range);
    // The list is held by a raw pointer here, so it has to be released by hand, after its last
    // use.
    extractors->Release();
    return out;
  };
  // The set's extract names neither field nor kind. The expected text shows what is filled in: the
  // field MESSAGE, and the kind syslog, since it turns up in the syslog lists.
  const std::string ssh =
      R"(MESSAGE Failed password for (invalid user )?(?P<USER>\S+) from (?P<SRC_IP>[0-9a-fA-F.:]+))";
  // Its own first, then those of the rule sets it uses.
  EXPECT_EQ(patterns(u"a", kProcessorKindSyslog), (std::vector<std::string>{"PROGRAM ^(?P<DAEMON>[a-z]+)", ssh}));
  // The w3c entry of "a" appears here alone, so the kind of an extractor separates the two lists
  // even when both entries stand under one computer.
  EXPECT_EQ(patterns(u"a", kProcessorKindW3c), (std::vector<std::string>{"MESSAGE x(?P<W>.)"}));
  // A computer without `extract` takes the defaults'.
  EXPECT_EQ(patterns(u"b", kProcessorKindSyslog), (std::vector<std::string>{R"(MESSAGE host=(?P<HOST>\S+))"}));
  // An unlisted computer is treated like one built from the defaults: first their own extract,
  // then that of the set ssh, which their rules use.
  EXPECT_EQ(patterns(u"unlisted", kProcessorKindSyslog),
            (std::vector<std::string>{R"(MESSAGE host=(?P<HOST>\S+))", ssh}));

  // Names are gathered over the whole configuration, not for one computer, and appear once
  // although several computers share the set ssh. The expected order is rule set, defaults,
  // computer. The unnamed group "(invalid user )?" adds no name.
  EXPECT_EQ(ExtractedFieldNames(kProcessorKindSyslog),
            (std::vector<std::u16string>{u"USER", u"SRC_IP", u"HOST", u"DAEMON"}));
  EXPECT_EQ(ExtractedFieldNames(kProcessorKindW3c), (std::vector<std::u16string>{u"W"}));
}

TEST_F(SettingsFixture, ComputerFlagsAndDefaults) {
  LoadText(kConfig);
  auto settings = MakeRulesSettings();
  struct Case {
    std::u16string computer;
    bool enabled, acceptSyslog, acceptW3c, archiveSyslog, archiveW3c;
    std::string notString;
    std::vector<std::string> syslogRules;
  };
  // A schedule is seven hex masks, Monday first, with a comma after each one. Bit n stands for
  // hour n, so 08-18 sets bits 8 to 17, which is 3ff00, and a whole day is ffffff. web01 has no
  // accept and takes syslog from the defaults, whereas quiet's own accept of w3c replaces that
  // default instead of adding to it.
  const Case cases[] = {
      {u"web01", true, true, false, false, false, "3ff00,3ff00,3ff00,3ff00,3ff00,0,0,", {"ssh", "kernel", "plain"}},
      {u"quiet", false, false, true, true, true, "ffffff,0,0,0,0,0,1,", {"plain", "kernel"}},
      // Not listed: the defaults, with the built-in values where they are silent.
      {u"elsewhere", true, true, false, false, false, "0,0,0,0,0,ffffff,ffffff,", {"kernel", "plain"}},
      {u"", true, true, false, false, false, "0,0,0,0,0,ffffff,ffffff,", {"kernel", "plain"}},
      // Names compare exactly, case included.
      {u"WEB01", true, true, false, false, false, "0,0,0,0,0,ffffff,ffffff,", {"kernel", "plain"}},
  };
  for (const auto& c : cases) {
    // The loop runs many checks per row, so the trace puts the computer's name into a failure
    // message. For the empty name the trace is empty too.
    SCOPED_TRACE(Utf8(c.computer.c_str()));
    const char16_t* name = c.computer.c_str();
    EXPECT_EQ(settings->IsComputerEnabled(name), c.enabled);
    EXPECT_EQ(settings->IsAccepted(name, kProcessorKindSyslog), c.acceptSyslog);
    EXPECT_EQ(settings->IsAccepted(name, kProcessorKindW3c), c.acceptW3c);
    EXPECT_EQ(settings->GetArchiveAll(name, kProcessorKindSyslog), c.archiveSyslog);
    EXPECT_EQ(settings->GetArchiveAll(name, kProcessorKindW3c), c.archiveW3c);
    EXPECT_EQ(Utf8(settings->GetNotString(name)), c.notString);
    EXPECT_EQ(RuleNames(*settings, c.computer, kProcessorKindSyslog), c.syslogRules);
  }
}

TEST_F(SettingsFixture, NothingConfiguredForComputers) {
  LoadText("rules: []\n");
  auto settings = MakeRulesSettings();
  // A computer without rules gets an empty list, not a null pointer, so the count can be read
  // directly.
  EXPECT_EQ(RuleListPtr(settings->GetRules(u"any", kProcessorKindSyslog))->GetCount(), 0u);
  EXPECT_TRUE(settings->IsComputerEnabled(u"any"));
  EXPECT_TRUE(settings->IsAccepted(u"any", kProcessorKindW3c));
  EXPECT_FALSE(settings->GetArchiveAll(u"any", kProcessorKindSyslog));
  EXPECT_EQ(Utf8(settings->GetNotString(u"any")), "0,0,0,0,0,0,0,");
  // Without unknown_source_computer an unmatched source resolves to an empty name. The overflow
  // computer below has a built-in name for the same situation.
  EXPECT_EQ(Utf8(settings->ResolveComputerName(u"any")), "");
  EXPECT_EQ(settings->GetMaxComputers(), 10000);
  EXPECT_EQ(settings->GetComputerIdleSeconds(), 600);
  EXPECT_EQ(Utf8(settings->GetOverflowComputer()), "other-computers");

  LoadText("general: {max_computers: 250, computer_idle_seconds: 0}\nunknown_source_computer: unlisted\n");
  // A new object is needed after the second load, because "settings" keeps answering from the
  // configuration it was made with.
  auto limited = MakeRulesSettings();
  EXPECT_EQ(limited->GetMaxComputers(), 250);
  // Zero is a value of its own and is not replaced by the default of 600.
  EXPECT_EQ(limited->GetComputerIdleSeconds(), 0);
  // The overflow computer takes the name given as unknown_source_computer. "other-computers"
  // applies when that key is absent.
  EXPECT_EQ(Utf8(limited->GetOverflowComputer()), "unlisted");
}

// The engine takes a command line without double quotes as one program name,
// so the program of a line written the usual way is quoted for it.
TEST_F(SettingsFixture, CommandLinesReachTheEngineWithTheirProgramQuoted) {
  // "written" is pasted unchanged behind "command: ", so the outer single quotes in some rows are
  // YAML quoting and not part of the command. Without double quotes the program ends at the first
  // blank: "/usr/bin/logger -t lp" gives a quoted /usr/bin/logger followed by the untouched rest.
  // The last row uses the mapping form with "line".
  const struct {
    std::string written;
    std::string handed;
  } cases[] = {
      {"/usr/bin/logger -t lp brute force", "\"/usr/bin/logger\" -t lp brute force"},
      {"notify", "\"notify\""},
      {"'\"/opt/my tools/notify\" --rule x'", "\"/opt/my tools/notify\" --rule x"},
      // Blanks before a quoted program are not part of it.
      {"'  \"/opt/my tools/notify\" --rule x'", "\"/opt/my tools/notify\" --rule x"},
      {"{line: 'ban %SRC_IP%'}", "\"ban\" %SRC_IP%"},
  };
  for (const auto& c : cases) {
    LoadText("rules:\n  - name: r\n    kind: syslog\n    alert_level: 1\n    actions:\n      command: " +
             c.written + "\ncomputers:\n  - name: pc\n    rules: [r]\n");
    auto settings = MakeRulesSettings();
    RuleListPtr list(settings->GetRules(u"pc", kProcessorKindSyslog));
    // This has to be an ASSERT, because GetRule(0) on an empty list would throw and hide which
    // command failed.
    ASSERT_EQ(list->GetCount(), 1u) << c.written;
    EXPECT_EQ(Utf8(list->GetRule(0)->GetActions()->GetCommandLine()), c.handed) << c.written;
  }
}

TEST_F(SettingsFixture, CommandLimitsPerRuleAndForAllRules) {
  // The top-level limits and those of a rule are set to different numbers on purpose, so that a
  // value read from the wrong place shows up.
  LoadText(
      "commands: {max_running: 8, queue: 20, per_second: 3, stderr: discard}\n"
      "rules:\n"
      "  - name: limited\n    kind: syslog\n    alert_level: 1\n"
      "    actions:\n      command: {line: ban, timeout: 30, max_running: 2, queue: 5, per_second: 0}\n"
      "  - name: plain\n    kind: syslog\n    alert_level: 1\n    actions: {command: notify}\n"
      "computers:\n  - name: pc\n    rules: [limited, plain]\n");
  auto settings = MakeRulesSettings();
  RuleListPtr list(settings->GetRules(u"pc", kProcessorKindSyslog));
  ASSERT_EQ(list->GetCount(), 2u);
  const CommandLimits limited = list->GetRule(0)->GetActions()->GetCommandLimits();
  EXPECT_EQ(limited.timeoutSeconds, 30);
  EXPECT_EQ(limited.maxRunning, 2);
  EXPECT_EQ(limited.queueLength, 5);
  // The zero is kept as written and does not fall back to the default of 10.
  EXPECT_EQ(limited.launchesPerSecond, 0);
  // The defaults: a minute, 4 running, 16 waiting, 10 a second.
  const CommandLimits plain = list->GetRule(1)->GetActions()->GetCommandLimits();
  // The rule does not inherit from the top-level commands section: it gets 4 running although that
  // section says 8. The two sets of limits are independent.
  EXPECT_EQ(plain.timeoutSeconds, 60);
  EXPECT_EQ(plain.maxRunning, 4);
  EXPECT_EQ(plain.queueLength, 16);
  EXPECT_EQ(plain.launchesPerSecond, 10);
  auto general = MakeGeneralSettings();
  const CommandLimits total = general->GetCommandLimits();
  EXPECT_EQ(total.maxRunning, 8);
  EXPECT_EQ(total.queueLength, 20);
  EXPECT_EQ(total.launchesPerSecond, 3);
  EXPECT_FALSE(general->IsCommandErrorOutputLogged());

  LoadText("rules: []\n");
  // Without a commands section the total for running commands is 32, not the 4 of a single rule,
  // and error output is logged.
  EXPECT_EQ(MakeGeneralSettings()->GetCommandLimits().maxRunning, 32);
  EXPECT_TRUE(MakeGeneralSettings()->IsCommandErrorOutputLogged());
}

TEST_F(SettingsFixture, ScheduleFormsBecomeNotStrings) {
  struct Case {
    std::string schedule;  // YAML for the schedule key
    std::string notString;
  };
  // Bit n of a day's mask is hour n, and the end of a range is excluded. So 10-12 sets bits 10 and
  // 11 (400 + 800 = c00), and 22-24 with 00-06 gives c00000 + 3f = c0003f. Parts are combined with
  // OR: "all" swallows the 07 beside it, while "none" adds nothing and leaves 80. In the raw form
  // leading zeros are dropped as well, and an empty day becomes 0.
  const Case cases[] = {
      // 08-18 is 08:00 up to 18:00: hours 8 to 17, hour 18 not included.
      {"{mon-fri: 08-18}", "3ff00,3ff00,3ff00,3ff00,3ff00,0,0,"},
      {"{mon-fri: \"08:00-18:00\", sat: 10-12}", "3ff00,3ff00,3ff00,3ff00,3ff00,c00,0,"},
      {"{sun: 00-24}", "0,0,0,0,0,0,ffffff,"},
      {"{sun: all, mon: none}", "0,0,0,0,0,0,ffffff,"},
      {"{wed: 0}", "0,0,1,0,0,0,0,"},
      {"{thu: 23}", "0,0,0,800000,0,0,0,"},
      {"{tue: 22-24}", "0,c00000,0,0,0,0,0,"},
      {"{mon: \"00-06, 22-24\"}", "c0003f,0,0,0,0,0,0,"},
      {"{mon: [00-06, 22-24]}", "c0003f,0,0,0,0,0,0,"},
      // all and none read alike in a list and between commas.
      {"{mon: \"all, 07\", tue: [all, \"07\"]}", "ffffff,ffffff,0,0,0,0,0,"},
      {"{mon: \"none, 07\", tue: [none, \"07\"]}", "80,80,0,0,0,0,0,"},
      // Day lists, ranges that wrap over the weekend, full names, any case.
      {"{\"mon,wed,fri\": 12-13}", "1000,0,1000,0,1000,0,0,"},
      {"{fri-mon: 12-13}", "1000,0,0,0,1000,1000,1000,"},
      {"{Saturday: 9, SUN: 9}", "0,0,0,0,0,200,200,"},
      // Days named twice add up.
      {"{mon-fri: 08-12, mon: 13-14}", "2f00,f00,f00,f00,f00,0,0,"},
      {"{}", "0,0,0,0,0,0,0,"},
      // The raw form is taken as it is, its digits in lower case.
      {"\"ffffff,ffffff,ffffff,ffffff,ffffff,ffffff,ffffff,\"", "ffffff,ffffff,ffffff,ffffff,ffffff,ffffff,ffffff,"},
      {"\"00FF00,0,0,0,0,0,800000,\"", "ff00,0,0,0,0,0,800000,"},
      {"\",,,,,,,\"", "0,0,0,0,0,0,0,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schedule);
    // Unloading first keeps the cases apart: if a schedule were refused, the previous case's
    // configuration could not answer in its place.
    UnloadConfiguration();
    LoadText("computers:\n  - name: pc\n    schedule: " + c.schedule + "\n");
    // The settings object is a temporary that lives until the end of this statement, so its text
    // is converted within the same expression.
    EXPECT_EQ(Utf8(MakeRulesSettings()->GetNotString(u"pc")), c.notString);
  }
}

TEST_F(SettingsFixture, SourcesResolveExactThenRangeThenUnknown) {
  LoadText(R"(
computers:
  - name: web01
    sources: [web01.example.com, 192.0.2.10, "2001:db8::10"]
  - name: lan
    sources: ["10.0.0.0/8", "fd00::/8"]
  - name: lab
    sources: ["10.1.0.0/16"]
  - name: lab-printer
    sources: ["10.1.2.3"]
  - name: dmz
    sources: ["::ffff:172.16.0.0/12"]
  - name: 10.9.9.9
unknown_source_computer: unknown
)");
  struct Case {
    std::u16string source;
    std::string computer;
  };
  const Case cases[] = {
      {u"web01.example.com", "web01"},
      {u"web01", "web01"},  // a computer's name stands for itself
      {u"192.0.2.10", "web01"},
      {u"::ffff:192.0.2.10", "web01"},          // another spelling of a listed address
      {u"2001:0db8:0:0:0:0:0:0010", "web01"},  // likewise
      {u"10.200.1.1", "lan"},
      {u"10.1.200.1", "lab"},          // the most specific range wins
      {u"10.1.2.3", "lab-printer"},    // an exact source before any range
      {u"10.9.9.9", "10.9.9.9"},       // a name that is an address is its own source
      {u"fd12::1", "lan"},
      {u"172.16.5.5", "dmz"},  // a range written IPv4-mapped is an IPv4 range
      {u"::ffff:172.31.0.1", "dmz"},
      {u"fe80::1%eth0", "unknown"},
      {u"WEB01.example.com", "unknown"},  // exact means exact, case included
      {u"spoofed-name-4711", "unknown"},
      {u"", "unknown"},
      {u"10.0.0", "unknown"},
  };
  auto settings = MakeRulesSettings();
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf8(c.source.c_str()));
    EXPECT_EQ(Utf8(settings->ResolveComputerName(c.source.c_str())), c.computer);
  }
  // A null source is handled like the empty one in the table and ends at the unknown computer.
  EXPECT_EQ(Utf8(settings->ResolveComputerName(nullptr)), "unknown");
}

TEST_F(SettingsFixture, GeneralSettingsResolveAgainstTheFilesFolder) {
  std::string path = WriteFile("config.yaml", kConfig);
  ASSERT_TRUE(LoadConfiguration(path).empty());
  EXPECT_EQ(ConfigurationPath(), (dir_ / "config.yaml").string());
  auto general = MakeGeneralSettings();
  EXPECT_EQ(Utf8(general->GetLogDirectory()), (dir_ / "logs").string());
  EXPECT_TRUE(general->IsDebugLogging());
  // Just the path behind "sqlite:" is resolved against the folder. The prefix itself stays in
  // front.
  EXPECT_EQ(Utf8(general->GetDatabaseUrl()), "sqlite:" + (dir_ / "data/archive.db").string());

  struct Case {
    std::string general;
    std::string logDirectory, databaseUrl;
  };
  // For texts loaded from memory the base folder is /etc/lp, as the expected values show. Relative
  // paths are joined to it and tidied, so ../log becomes /etc/log. Absolute paths, ":memory:" and
  // URLs of another scheme stay untouched. With neither key given, the logs go to the base folder
  // and the archive to archive.db in it.
  const Case cases[] = {
      {"{}", "/etc/lp", "sqlite:/etc/lp/archive.db"},
      {"{log_directory: /var/log/lp, database_url: \"sqlite:/srv/a.db\"}", "/var/log/lp", "sqlite:/srv/a.db"},
      {"{log_directory: ../log, database_url: \"sqlite::memory:\"}", "/etc/log", "sqlite::memory:"},
      {"{database_url: \"postgresql://lp@db.example.com/lp\"}", "/etc/lp", "postgresql://lp@db.example.com/lp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.general);
    LoadText("general: " + c.general + "\n");
    auto g = MakeGeneralSettings();
    EXPECT_EQ(Utf8(g->GetLogDirectory()), c.logDirectory);
    EXPECT_EQ(Utf8(g->GetDatabaseUrl()), c.databaseUrl);
    EXPECT_FALSE(g->IsDebugLogging());
  }
}

TEST_F(SettingsFixture, WithoutAnyConfiguration) {
  // General settings fall back to the defaults; rules settings refuse clearly.
  auto general = MakeGeneralSettings();
  // No file means no folder to resolve against, so the defaults stay relative to the working
  // directory.
  EXPECT_EQ(Utf8(general->GetLogDirectory()), ".");
  EXPECT_FALSE(general->IsDebugLogging());
  EXPECT_EQ(Utf8(general->GetDatabaseUrl()), "sqlite:archive.db");
  try {
    // Reaching the FAIL line means that nothing was thrown. The try block is used instead of
    // EXPECT_THROW because the message is examined too.
    MakeRulesSettings();
    FAIL() << "CreateRulesSettings made settings out of nothing";
  } catch (const std::runtime_error& e) {
    // The message has to name the environment variable, so that whoever reads it learns how to
    // supply a configuration.
    EXPECT_NE(std::string(e.what()).find("LOGICPROCESSOR_CONFIG"), std::string::npos) << e.what();
  }
  // With nothing loaded there is no file to read again, and this is reported through the returned
  // errors, not by an exception.
  EXPECT_FALSE(ReloadConfiguration().empty());
}

TEST_F(SettingsFixture, EnvironmentVariableNamesTheFileWhenNothingWasLoaded) {
  std::string path = WriteFile("env.yaml", kConfig);
  setenv(kConfigEnvironmentVariable, path.c_str(), 1);
  // Nothing has been loaded explicitly, so making the settings is what loads the file named by the
  // variable. From then on it is the configuration in force, as the path below shows.
  EXPECT_EQ(RuleNames(*MakeRulesSettings(), u"web01", kProcessorKindW3c), (std::vector<std::string>{"web-5xx"}));
  EXPECT_EQ(ConfigurationPath(), path);

  // A broken file named there is refused with its mistakes, and general
  // settings still answer (with the defaults).
  UnloadConfiguration();
  std::string broken = WriteFile("broken.yaml", "rules:\n  - name: x\n    kind: syslog\n    alert_level: 9\n");
  setenv(kConfigEnvironmentVariable, broken.c_str(), 1);
  try {
    MakeRulesSettings();
    FAIL() << "a broken file was accepted";
  } catch (const std::runtime_error& e) {
    // The position is line and column of the offending value: in the fourth line, four blanks,
    // "alert_level:" and one more blank take 17 columns, so the 9 stands in column 18.
    EXPECT_NE(std::string(e.what()).find("broken.yaml:4:18"), std::string::npos) << e.what();
  }
  EXPECT_EQ(Utf8(MakeGeneralSettings()->GetLogDirectory()), ".");

  // A missing file likewise.
  setenv(kConfigEnvironmentVariable, (dir_ / "missing.yaml").c_str(), 1);
  EXPECT_THROW(MakeRulesSettings(), std::runtime_error);
  // The same missing file is reported in two ways: creating rules settings throws, while an
  // explicit load returns a list of errors.
  EXPECT_FALSE(LoadConfiguration((dir_ / "missing.yaml").string()).empty());
}

TEST_F(SettingsFixture, CreatingSettingsNeverReadsTheFile) {
  std::string path = WriteFile("config.yaml", kConfig);
  ASSERT_TRUE(LoadConfiguration(path).empty());
  // With the file removed, any attempt to read it while creating settings would fail, so the loop
  // below proves that the loaded snapshot is used.
  std::filesystem::remove(path);
  for (int i = 0; i < 1000; ++i) {
    auto settings = MakeRulesSettings();
    ASSERT_EQ(RuleListPtr(settings->GetRules(u"web01", kProcessorKindSyslog))->GetCount(), 3u);
  }
  // The file is gone: only a reload notices, and it keeps what is in force.
  EXPECT_FALSE(ReloadConfiguration().empty());
  // The failed reload above must leave the earlier configuration working, not an empty one.
  EXPECT_EQ(RuleNames(*MakeRulesSettings(), u"web01", kProcessorKindW3c), (std::vector<std::string>{"web-5xx"}));
}

TEST_F(SettingsFixture, RuleListsOutliveTheirSettingsAndReloads) {
  std::string path = WriteFile("config.yaml", kConfig);
  ASSERT_TRUE(LoadConfiguration(path).empty());
  auto settings = MakeRulesSettings();
  RuleListPtr list(settings->GetRules(u"web01", kProcessorKindSyslog));
  // This raw pointer belongs to the settings object. It is checked again after the reload, but
  // must not be used once settings.reset() has run.
  const char16_t* notString = settings->GetNotString(u"web01");
  // The settings object here is a temporary and gone after this statement, so the list has to keep
  // the snapshot alive by itself.
  RuleListPtr again(MakeRulesSettings()->GetRules(u"web01", kProcessorKindSyslog));
  // Every object shares one snapshot: the same rule objects, no copies.
  EXPECT_EQ(list->GetRule(0), again->GetRule(0));

  WriteFile("config.yaml", "rules:\n  - {name: other, kind: syslog, alert_level: 1}\n"
                           "computers:\n  - {name: web01, rules: [other]}\n");
  ASSERT_TRUE(ReloadConfiguration().empty());
  EXPECT_EQ(RuleNames(*MakeRulesSettings(), u"web01", kProcessorKindSyslog), (std::vector<std::string>{"other"}));
  // What was handed out before keeps the old snapshot.
  EXPECT_EQ(Utf8(settings->GetNotString(u"web01")), "3ff00,3ff00,3ff00,3ff00,3ff00,0,0,");
  EXPECT_EQ(Utf8(notString), "3ff00,3ff00,3ff00,3ff00,3ff00,0,0,");
  // From here on neither a settings object nor the loaded configuration holds the old snapshot.
  // The lists alone keep the rules, actions and filters read below alive.
  settings.reset();
  UnloadConfiguration();
  ASSERT_EQ(list->GetCount(), 3u);
  EXPECT_EQ(Utf8(list->GetRule(0)->GetName()), "ssh");
  EXPECT_EQ(Utf8(list->GetRule(0)->GetActions()->GetEmailUsers()->GetText()), "alice;bob");
  EXPECT_EQ(Utf8(list->GetRule(0)->GetFilterDefinition()->GetExpression()), "PROGRAM == \"sshd\"");
}

TEST_F(SettingsFixture, ReloadRefusesABrokenFileWhole) {
  std::string path = WriteFile("config.yaml", kConfig);
  ASSERT_TRUE(LoadConfiguration(path).empty());
  // The new file is broken in one place only: nothing of it is taken.
  std::string broken = kConfig;
  // The lengths 14 and 8 are those of the searched strings. A level of 6 is refused, whereas a
  // count of 9 is valid: it is the change that would show if the good parts of a broken file were
  // taken.
  broken.replace(broken.find("alert_level: 5"), 14, "alert_level: 6");
  broken.replace(broken.find("count: 5"), 8, "count: 9");
  WriteFile("config.yaml", broken);
  auto errors = ReloadConfiguration();
  // Exactly one error confirms that the changed count is not a mistake in itself, which the check
  // of the old value 5 below relies on.
  ASSERT_EQ(errors.size(), 1u) << Describe(errors);
  EXPECT_NE(errors[0].message.find("alert_level"), std::string::npos);
  RuleListPtr list(MakeRulesSettings()->GetRules(u"web01", kProcessorKindSyslog));
  EXPECT_EQ(list->GetRule(0)->GetThresholdCount(), 5);

  // Checking installs nothing either.
  std::string other = WriteFile("other.yaml", "computers:\n  - name: web01\n    enabled: false\n");
  // The checked file is valid and would disable web01, so web01 still being enabled shows that
  // checking and loading are separate.
  EXPECT_TRUE(CheckConfiguration(other).empty());
  EXPECT_TRUE(MakeRulesSettings()->IsComputerEnabled(u"web01"));
  EXPECT_EQ(ConfigurationPath(), path);

  // A text loaded from memory has no file to read again.
  LoadText("rules: []\n");
  // Loading from memory also clears the path of the earlier file, so a reload cannot quietly bring
  // that file back.
  EXPECT_EQ(ConfigurationPath(), "");
  EXPECT_FALSE(ReloadConfiguration().empty());
}

TEST_F(SettingsFixture, TheExampleConfigurationLoads) {
  const char* source = std::getenv("LP_SOURCE_DIR");
  // This must stop the test, since building a std::string from a null pointer is undefined
  // behaviour.
  ASSERT_NE(source, nullptr) << "LP_SOURCE_DIR is not set";
  std::string path = std::string(source) + "/examples/config.yaml";
  auto errors = LoadConfiguration(path);
  ASSERT_TRUE(errors.empty()) << Describe(errors);
  auto settings = MakeRulesSettings();
  // The expectations from here on are tied to the names and rules in examples/config.yaml, so a
  // change to that file may need a matching change here.
  EXPECT_EQ(Utf8(settings->ResolveComputerName(u"10.20.3.4")), "branch-office");
  EXPECT_EQ(Utf8(settings->ResolveComputerName(u"made-up.example.net")), "unlisted");
  EXPECT_FALSE(settings->IsComputerEnabled(u"lab01"));
  EXPECT_TRUE(settings->GetArchiveAll(u"audit01", kProcessorKindSyslog));
  EXPECT_TRUE(settings->IsAccepted(u"web01", kProcessorKindW3c));
  EXPECT_FALSE(settings->IsAccepted(u"db01", kProcessorKindW3c));
  EXPECT_EQ(RuleNames(*settings, u"web01", kProcessorKindW3c),
            (std::vector<std::string>{"web-5xx-burst", "admin-outside-hours", "web-access"}));
  RuleListPtr list(settings->GetRules(u"web01", kProcessorKindSyslog));
  // GetRule(0) throws on an empty list, so the test stops here with a clear failure instead.
  ASSERT_GT(list->GetCount(), 0u);
  EXPECT_EQ(Utf8(list->GetRule(0)->GetName()), "ssh-brute-force");
  EXPECT_TRUE(list->GetRule(0)->IsThresholdEnabled());
}

}  // namespace
}  // namespace lp::settings::testing
