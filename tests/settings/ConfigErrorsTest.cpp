// Mistakes in configuration files: each kind is reported with its line,
// column and what was expected; every mistake of a file is reported; a file
// with any mistake is refused whole.
#include <optional>

#include "SettingsTestSupport.h"
#include "logicprocessor/filter/FilterCheck.h"

namespace lp::settings::testing {
namespace {

// Feeds faulty configuration texts to the checker and compares the returned mistakes with those
// expected. Most texts are rows of a table, which one loop runs through; the later tests build
// texts whose result is a list, a limit or a computed place. Nearly everything goes through
// CheckConfigurationText, which is given the text and a name for it, so no file is written. Only
// the test of whole refusal loads a configuration, and it unloads before and after because what is
// loaded outlives the call. Filter mistakes are first taken from the filter checker itself, then
// looked for at the matching place in the YAML.
struct BadCase {
  // Shown by SCOPED_TRACE when a row fails; it is not compared with anything, so it may be
  // reworded freely.
  const char* what;
  // A std::string and not a pointer, since many rows are built as kRule + "..."; a const char*
  // into that temporary would dangle once the table is made.
  std::string yaml;
  int line;
  // Counted from 1, with a tab as one column. A bad value is placed at the value, an unknown key
  // at the key, and a missing key at the mapping that lacks it. In "  max_computers: 0" the two
  // spaces, the 14 characters of the key with its colon and one more space fill columns 1 to 17,
  // so the 0 is at 18.
  int column;
  // Looked for anywhere in the message, so the words around it may change without touching the
  // row. Keep it long enough to tell this mistake from others that could stand at the same place.
  std::string fragment;  // part of the message
};

// A valid start that many cases add to.
const std::string kRule = "rules:\n  - name: r\n    kind: syslog\n    alert_level: 1\n";

const BadCase kBadCases[] = {
    {"yaml syntax", "rules: [a, b\ncomputers: []\n", 2, 10, "YAML syntax"},
    {"tab indentation", "rules:\n\t- name: r\n", 2, 2, "YAML syntax"},
    {"empty file", "", 1, 1, "empty"},
    {"only a comment", "# nothing\n", 1, 1, "empty"},
    {"not a mapping", "- a\n- b\n", 1, 1, "expected a mapping"},
    {"two documents", "rules: []\n---\nrules: []\n", 2, 1, "more than one YAML document"},
    {"comma starting a document", "# x\n, rules: []\n", 2, 1, "unexpected ','"},
    {"unterminated double quote", "general:\n  database_url: \"sqlite:arch.db\nrules:\n  - name: r\n", 2, 17,
     "has no closing \""},
    {"unterminated single quote", "general:\n  database_url: 'it''s\nrules: []\n", 2, 17, "has no closing '"},
    {"unterminated quote after an escaped one", "general:\n  log_directory: \"a\\\"\n", 2, 18, "has no closing"},
    {"not UTF-8", "rules: []\ncomputers:\n  - name: caf\xe9\n", 3, 14, "not valid UTF-8"},
    {"unknown top key", "rules: []\ncomputer: []\n", 2, 1, "unknown key 'computer'"},
    {"no computer kept", "general:\n  max_computers: 0\n", 2, 18, "max_computers: 0 is out of range; expected 1 to 1000000"},
    {"negative idle time", "general:\n  computer_idle_seconds: -5\n", 2, 26, "computer_idle_seconds: -5 is out of range"},
    {"unknown top key suggestion", "rule_set: {}\n", 1, 1, "did you mean 'rule_sets'?"},
    {"unknown rule key", kRule + "    filtr: x\n", 5, 5, "did you mean 'filter'?"},
    {"duplicate key", kRule + "    kind: w3c\n", 5, 5, "'kind' is given twice in a rule (first at line 3)"},
    {"rules not a list", "rules: {a: 1}\n", 1, 8, "rules: expected a list, found a mapping"},
    {"rule not a mapping", "rules:\n  - just-a-name\n", 2, 5, "a rule: expected a mapping"},
    {"missing name", "rules:\n  - kind: syslog\n    alert_level: 1\n", 2, 5, "needs a 'name'"},
    {"empty name", "rules:\n  - name: ''\n    kind: syslog\n    alert_level: 1\n", 2, 11, "empty text"},
    {"name with control character", "rules:\n  - name: \"a\\tb\"\n    kind: syslog\n    alert_level: 1\n", 2, 11,
     "control characters"},
    {"missing kind", "rules:\n  - name: r\n    alert_level: 1\n", 2, 5, "rule 'r' needs a 'kind'"},
    {"bad kind", "rules:\n  - name: r\n    kind: iis\n    alert_level: 1\n", 3, 11, "expected syslog or w3c"},
    {"missing alert level", "rules:\n  - name: r\n    kind: syslog\n", 2, 5, "needs an 'alert_level'"},
    {"alert level of wrong type", "rules:\n  - name: r\n    kind: syslog\n    alert_level: high\n", 4, 18,
     "expected a whole number from 1 to 5, found 'high'"},
    {"alert level quoted", "rules:\n  - name: r\n    kind: syslog\n    alert_level: \"3\"\n", 4, 18,
     "expected a whole number"},
    {"alert level out of range", "rules:\n  - name: r\n    kind: syslog\n    alert_level: 6\n", 4, 18,
     "6 is out of range; expected 1 to 5"},
    {"alert level zero", "rules:\n  - name: r\n    kind: syslog\n    alert_level: 0\n", 4, 18, "out of range"},
    {"alert level huge", "rules:\n  - name: r\n    kind: syslog\n    alert_level: 99999999999999999999\n", 4, 18,
     "out of range"},
    {"duplicate rule name", kRule + "  - name: r\n    kind: w3c\n    alert_level: 2\n", 5, 11,
     "a rule named 'r' is already defined at line 2"},
    {"threshold count zero", kRule + "    threshold: {count: 0, interval: 60}\n", 5, 24,
     "threshold count: 0 is out of range; expected 1 to 100000"},
    {"threshold negative interval", kRule + "    threshold: {count: 3, interval: -5}\n", 5, 37,
     "threshold interval: -5 is out of range"},
    {"threshold missing interval", kRule + "    threshold: {count: 3}\n", 5, 16, "both 'count'"},
    {"threshold of wrong type", kRule + "    threshold: 5\n", 5, 16, "expected none, or a mapping"},
    {"bad schedule mode", kRule + "    schedule_mode: during\n", 5, 20, "expected in, outside or always"},
    {"bad boolean", kRule + "    actions: {archive: maybe}\n", 5, 24, "archive: expected true or false"},
    {"quoted boolean", "computers:\n  - name: pc\n    enabled: \"false\"\n", 3, 14, "expected true or false"},
    {"alert without recipients", kRule + "    actions:\n      email: {}\n", 6, 14, "at least one of 'users'"},
    {"recipient with a control character", kRule + "    actions:\n      sms: {users: [ok, \"a\\x01b\"]}\n", 6, 25,
     "is not a recipient name"},
    {"recipient with separator", kRule + "    actions:\n      network: {groups: \"a;b\"}\n", 6, 25,
     "not a recipient name"},
    {"empty command", kRule + "    actions: {command: \"  \"}\n", 5, 24, "empty text"},
    {"multi-line command", kRule + "    actions: {command: \"a\\nb\"}\n", 5, 24, "one line"},
    {"command without its line", kRule + "    actions: {command: {timeout: 5}}\n", 5, 24, "expected 'line'"},
    {"command limit out of range", kRule + "    actions: {command: {line: x, max_running: 0}}\n", 5, 47,
     "max_running: 0 is out of range; expected 1 to 10000"},
    {"unknown command key", kRule + "    actions: {command: {line: x, timout: 5}}\n", 5, 34, "did you mean 'timeout'?"},
    {"unknown stderr word", "commands: {stderr: loud}\n", 1, 20, "expected log or discard"},
    {"unknown rule in a set", kRule + "rule_sets:\n  s: [r, rr2]\n", 6, 10, "no rule or rule set named 'rr2'"},
    {"suggested rule name", kRule + "computers:\n  - name: pc\n    rules: [rr]\n", 7, 13, "did you mean 'r'?"},
    {"rule set names a rule", kRule + "rule_sets:\n  r: []\n", 6, 3, "'r' is already the name of a rule (line 2)"},
    {"rule set cycle", "rule_sets:\n  a: [b]\n  b: [a]\n", 3, 7, "includes itself"},
    {"rule set includes itself", "rule_sets:\n  a: [a]\n", 2, 7, "includes itself"},
    {"rule set not a list", "rule_sets:\n  a: [[x]]\n", 2, 7, "expected a text, found a list"},
    {"rule set mapping with an unknown key", "rule_sets:\n  a: {rules: [], x: 1}\n", 2, 18,
     "unknown key 'x' in rule set 'a'"},
    {"rule set mapping without rules", "rule_sets:\n  a: {description: d}\n", 2, 6, "rule set 'a' needs 'rules'"},
    {"unknown rule of a computer", "computers:\n  - name: pc\n    rules: [nothing]\n", 3, 13,
     "no rule or rule set named 'nothing'"},
    {"unknown rule of the defaults", "defaults:\n  rules: nothing\n", 2, 10, "no rule or rule set named"},
    {"unknown defaults key", "defaults:\n  sources: [a]\n", 2, 3, "unknown key 'sources' in defaults"},
    {"duplicate computer", "computers:\n  - name: pc\n  - name: pc\n", 3, 11,
     "a computer named 'pc' is already listed at line 2"},
    {"computer without a name", "computers:\n  - enabled: true\n", 2, 5, "a computer needs a 'name'"},
    {"source of two computers", "computers:\n  - {name: a, sources: [h]}\n  - {name: b, sources: [h]}\n", 3, 25,
     "'h' already stands for computer 'a'"},
    {"source that is another computer", "computers:\n  - {name: a, sources: [b]}\n  - {name: b}\n", 2, 25,
     "already stands for computer 'b'"},
    {"source listed twice", "computers:\n  - {name: a, sources: [h, h]}\n", 2, 28, "listed twice"},
    {"same address spelled twice", "computers:\n  - {name: a, sources: [\"10.0.0.1\"]}\n"
                                   "  - {name: b, sources: [\"::ffff:10.0.0.1\"]}\n",
     3, 25, "the same range or address as '10.0.0.1' of computer 'a'"},
    {"computers named by one address", "computers:\n  - {name: 10.0.0.1}\n  - {name: \"::ffff:10.0.0.1\"}\n", 3, 12,
     "the same range or address as '10.0.0.1' of computer '10.0.0.1'"},
    {"same range twice", "computers:\n  - {name: a, sources: [\"10.0.0.0/8\"]}\n"
                         "  - {name: b, sources: [\"10.0.0.0/8\"]}\n",
     3, 25, "same range"},
    {"bad range", "computers:\n  - {name: a, sources: [\"10.0.0.0/33\"]}\n", 2, 25, "prefix length from 0 to 32"},
    {"range of no address", "computers:\n  - {name: a, sources: [\"lan/8\"]}\n", 2, 25, "expected an IPv4 or IPv6 network such as"},
    {"range with host bits", "computers:\n  - {name: a, sources: [\"10.1.2.3/16\"]}\n", 2, 25, "written 10.1.0.0/16"},
    {"bad kind to accept", "computers:\n  - {name: a, accept: [syslog, iis]}\n", 2, 32, "expected syslog or w3c"},
    {"raw schedule too short", "computers:\n  - name: a\n    schedule: \"ffffff,ffffff,\"\n", 3, 15,
     "found 2 day strings; expected seven"},
    {"raw schedule bad digit", "computers:\n  - name: a\n    schedule: \"0,0,0,0,0,0,0g,\"\n", 3, 15,
     "expected hexadecimal digits"},
    {"raw schedule without last comma", "computers:\n  - name: a\n    schedule: \"0,0,0,0,0,0,0\"\n", 3, 15,
     "not followed by ','"},
    {"raw schedule too many digits", "computers:\n  - name: a\n    schedule: \"1000000,0,0,0,0,0,0,\"\n", 3, 15,
     "more than six digits"},
    {"schedule with an unknown day", "computers:\n  - name: a\n    schedule:\n      mon-fry: 08-18\n", 4, 7,
     "'mon-fry' does not name days"},
    {"schedule range backwards", "computers:\n  - name: a\n    schedule:\n      mon: 18-08\n", 4, 12,
     "the end must come after the start"},
    {"schedule in half hours", "computers:\n  - name: a\n    schedule:\n      mon: 08:30-12\n", 4, 12, "whole hours"},
    {"schedule hour 25", "computers:\n  - name: a\n    schedule:\n      mon: [08-12, 13-25]\n", 4, 20,
     "'25' is not an hour"},
    {"schedule of wrong type", "computers:\n  - name: a\n    schedule: [mon]\n", 3, 15, "expected a mapping of days"},
    {"rule tried in a missing schedule",
     "rules:\n  - {name: r, kind: syslog, alert_level: 1, schedule_mode: in}\ncomputers:\n  - name: pc\n"
     "    rules: [r]\n",
     4, 11, "computer 'pc' has no weekly schedule, but rule 'r' is tried only in it"},
    {"unlisted computers without a schedule",
     "rules:\n  - {name: r, kind: syslog, alert_level: 1, schedule_mode: outside}\ndefaults:\n  rules: [r]\n", 3, 1,
     "computers that are not listed have no weekly schedule"},
    {"bad database url", "general:\n  database_url: \"mysql://root:secret@db/lp\"\n", 2, 17,
     "expected 'sqlite:' followed by a file path"},
    {"empty unknown source computer", "unknown_source_computer: \"\"\n", 1, 26, "empty text"},
    {"console address without a port", "console:\n  listen: 127.0.0.1\n", 2, 11, "expected ADDR:PORT"},
    {"console certificate without key", "console:\n  certificate: c.pem\n", 2, 3, "needs its key"},
    {"console unknown key", "console:\n  tokenfile: x\n", 2, 3, "did you mean 'token_file'?"},
    {"console silent after zero", "console:\n  silent_after: 0\n", 2, 17, "out of range"},
    {"syslog input without a port", "inputs:\n  syslog:\n    udp: 0.0.0.0\n", 3, 10, "expected ADDR:PORT"},
    {"unknown input", "inputs:\n  sylog: {udp: \":514\"}\n", 2, 3, "did you mean 'syslog'?"},
    {"tls input without its key", "inputs:\n  syslog:\n    tls: {listen: \":6514\", cert: c.pem}\n", 3, 10,
     "tls: needs 'key' (listen, cert and key)"},
    {"tls input with a misspelt key", "inputs:\n  syslog:\n    tls: {listen: \":6514\", cert: c, key: k, clientca: a}\n",
     3, 45, "did you mean 'client_ca'?"},
    {"followed file of an unknown kind", "inputs:\n  files:\n    - {path: a.log, kind: json}\n", 3, 27,
     "kind: expected syslog or w3c, found 'json'"},
    {"journal folder and files at once", "inputs:\n  journal: {directory: j, files: [a.journal]}\n", 2, 34,
     "journal: give a directory or files, not both"},
    {"journal starting nowhere", "inputs:\n  journal: {start: middle}\n", 2, 20,
     "start: expected beginning or end, found 'middle'"},
    {"journal match without a field name", "inputs:\n  journal: {match: [_PID=1, unit=ssh]}\n", 2, 29,
     "match: expected FIELD=VALUE with a field name in capitals (such as _SYSTEMD_UNIT=sshd.service), found 'unit=ssh'"},
    {"journal with a misspelt key", "inputs:\n  journal: {directry: j}\n", 2, 13, "did you mean 'directory'?"},
    {"tls client names without a client CA",
     "inputs:\n  syslog:\n    tls: {listen: \":6514\", cert: c, key: k, client_names: [a]}\n", 3, 59,
     "client_names: needs client_ca"},
    {"metrics without a port", "metrics:\n  listen: localhost\n", 2, 11, "expected ADDR:PORT"},
    {"kafka input without a group", "inputs:\n  kafka: {brokers: 'k:9092', topics: [logs]}\n", 2, 10,
     "needs 'group'"},
    {"kafka input without topics", "inputs:\n  kafka: {brokers: 'k:9092', group: g}\n", 2, 10, "needs 'topics'"},
    {"kafka input of an unknown format", "inputs:\n  kafka: {brokers: 'k:9092', topics: t, group: g, format: xml}\n",
     2, 59, "expected syslog, w3c or json"},
    {"kafka option the program owns",
     "inputs:\n  kafka:\n    brokers: 'k:9092'\n    topics: t\n    group: g\n    options: {enable.auto.commit: true}\n",
     6, 15, "is set by the program"},
    {"kafka output keyed otherwise", "outputs:\n  kafka: {brokers: 'k:9092', topic: t, key: PROGRAM}\n", 2, 45,
     "keyed by SOURCE_COMPUTER"},
    {"user not a name", "user: [root]\n", 1, 7, "user"},
    // Fields a rule names must be fields of its rows.
    {"misspelt field in a filter", kRule + "    filter: PROGAM == \"sshd\"\n", 5, 13,
     "filter: no field 'PROGAM' in syslog rows, and no extractor gives it; did you mean 'PROGRAM'?"},
    {"misspelt W3C field in a filter",
     "rules:\n  - name: r\n    kind: w3c\n    alert_level: 1\n    filter: 'SC_STATUS > 1 and SC_STAUTS >= 500'\n", 5,
     32, "no field 'SC_STAUTS' in W3C rows, and no extractor gives it; did you mean 'SC_STATUS'?"},
    {"a syslog field in a W3C rule",
     "rules:\n  - name: r\n    kind: w3c\n    alert_level: 1\n    filter: PROGRAM == \"x\"\n", 5, 13,
     "no field 'PROGRAM' in W3C rows"},
    {"threshold counts", kRule + "    threshold: {count: 2, interval: 5, counts: all}\n", 5, 48,
     "expected matched or reached"},
    {"threshold held", kRule + "    threshold: {count: 2, interval: 5, held: keep}\n", 5, 46,
     "expected archive or discard"},
    {"threshold by a lower-case name", kRule + "    threshold: {count: 2, interval: 5, by: [src]}\n", 5, 45,
     "threshold by: expected a field name in upper case"},
    {"threshold by a field nothing gives", kRule + "    threshold: {count: 2, interval: 5, by: [SRC_IP]}\n", 5,
     45, "threshold by: no field 'SRC_IP' in syslog rows, and no extractor gives it"},
    {"threshold max_keys", kRule + "    threshold: {count: 2, interval: 5, max_keys: 0}\n", 5, 50, "1 to 1000000"},
    {"suppress without for", kRule + "    suppress: {by: [PROGRAM]}\n", 5, 15, "suppress: expected 'for'"},
    {"suppress for 0", kRule + "    suppress: {for: 0}\n", 5, 21, "suppress for"},
    {"extract pattern RE2 refuses", "defaults:\n  extract: {pattern: '(?P<A>x'}\n", 2, 22,
     "not a valid regular expression"},
    {"extract pattern without a named group", "defaults:\n  extract: {pattern: 'from (\\S+)'}\n", 2, 22,
     "has no named group"},
    {"extract group named like a column", "defaults:\n  extract: {pattern: 'x(?P<MESSAGE>.*)'}\n", 2, 22,
     "'MESSAGE' is a field every syslog row has already"},
    {"extract group that is no field name", "defaults:\n  extract: {pattern: 'x(?P<user>.*)'}\n", 2, 22,
     "group name 'user' is not a field name"},
    {"extract from a field that is no text", "defaults:\n  extract: {field: SEVERITY, pattern: '(?P<A>.)'}\n", 2,
     20, "extract field: 'SEVERITY' is not a text field of syslog rows"},
    {"extracted field on a computer without the extractor",
     "rules:\n  - {name: r, kind: syslog, alert_level: 1, filter: 'SRC_IP == \"x\"'}\n"
     "computers:\n  - name: a\n    rules: [r]\n    extract: {pattern: 'from (?P<SRC_IP>\\S+)'}\n"
     "  - name: b\n    rules: [r]\n",
     2, 54, "field 'SRC_IP' comes from an extractor that computer 'b' using rule 'r' does not have"},
};

// Goes through the table row by row. Place and wording are checked with EXPECT, so one wrong row
// does not hide the others.
TEST(ConfigErrors, EachMistakeIsPlacedAndExplained) {
  for (const auto& c : kBadCases) {
    // Lasts for one pass of the loop and names the row in any failure below; without it the
    // failures of different rows could hardly be told apart.
    SCOPED_TRACE(c.what);
    auto errors = CheckConfigurationText(c.yaml, "bad.yaml", "");
    // Must come before front(), which is undefined on an empty vector. Being an ASSERT it leaves
    // the whole test, so rows after one that reports nothing are not tried.
    ASSERT_FALSE(errors.empty()) << c.yaml;
    const ConfigError& error = errors.front();
    // The name handed in comes back in the error; nothing of that name needs to exist on disk.
    EXPECT_EQ(error.file, "bad.yaml");
    EXPECT_EQ(error.line, c.line) << error.message;
    EXPECT_EQ(error.column, c.column) << error.message;
    EXPECT_NE(error.message.find(c.fragment), std::string::npos) << error.message;
    EXPECT_EQ(errors.size(), 1u) << Describe(errors);
  }
}

// Other messages quote the value they refuse, as in "found 'high'". A database URL may carry a
// password, so quoting it the same way would put the password wherever the errors are printed. The
// URL here is refused because it does not begin with 'sqlite:'.
TEST(ConfigErrors, MessagesNeverRepeatADatabasePassword) {
  auto errors = CheckConfigurationText("general:\n  database_url: \"mysql://root:s3cret@db/lp\"\n", "bad.yaml", "");
  // Makes sure that the URL was refused at all; with no error the search below would look through
  // nothing and pass.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(FormatConfigErrors(errors).find("s3cret"), std::string::npos);
}

TEST(ConfigErrors, EveryMistakeOfAFileIsReportedInFileOrder) {
  // The numbers at the right are lines of the YAML text, counted from 1. A line added or removed
  // here moves the ones after it, and the array of expected lines below must follow.
  const std::string yaml =
      "general:\n"
      "  debug_logging: perhaps\n"                          // 2
      "rules:\n"
      "  - name: a\n"
      "    kind: syslog\n"
      "    alert_level: 7\n"                                // 6
      "    threshold: {count: 3, interval: -1}\n"           // 7
      "computers:\n"
      "  - name: pc\n"
      "    rules: [a, b]\n"                                 // 10
      "    schedule: {mon: 8-4}\n"                          // 11
      "colour: blue\n";                                     // 12
  auto errors = CheckConfigurationText(yaml, "many.yaml", "");
  // Also keeps the loop inside the array of expected lines, which has six entries; it has to
  // remain an ASSERT for that.
  ASSERT_EQ(errors.size(), 6u) << Describe(errors);
  const int lines[] = {2, 6, 7, 10, 11, 12};
  for (size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i].line, lines[i]) << Describe(errors);
  // Fixes the whole printed form, file:line:column: message. The column is that of the value: two
  // spaces, 14 characters of "debug_logging:" and a space come before 'perhaps', which starts at
  // 18.
  EXPECT_EQ(FormatConfigError(errors[0]), "many.yaml:2:18: debug_logging: expected true or false, found 'perhaps'");
}

// Loads a good text, then a faulty one that says the opposite about the same computer, and looks
// at which of the two is in force.
TEST(ConfigErrors, AFileWithAnyMistakeIsRefusedWhole) {
  // A load returns only its mistakes, and MakeRulesSettings takes no argument, so the loaded
  // configuration is state shared by the whole process. Clearing it here keeps the result
  // independent of tests run earlier.
  UnloadConfiguration();
  ASSERT_TRUE(LoadConfigurationText("computers:\n  - {name: pc, enabled: false}\n", "good.yaml", "").empty());
  // The first entry is valid by itself and would enable pc; the mistake is the second entry of the
  // same name. Taking over the valid part alone would therefore show as pc being enabled.
  auto errors = LoadConfigurationText("computers:\n  - {name: pc, enabled: true}\n  - {name: pc}\n", "bad.yaml", "");
  ASSERT_EQ(errors.size(), 1u);
  auto settings = MakeRulesSettings();
  // Still false, the value of the first text: a refused load leaves the earlier configuration as
  // it was.
  EXPECT_FALSE(settings->IsComputerEnabled(u"pc"));
  UnloadConfiguration();
}

// Tries four texts that are cheap to write but costly to work through: nested aliases, one mistake
// repeated by aliases, one long list shared by many computers, and deep nesting. For each, a fixed
// number of errors is expected, which shows where the checker stops.
TEST(ConfigErrors, HostileFilesAreRefusedWithinBounds) {
  // Aliases nested nine deep stand for a billion values, but the shape of
  // the file stops each at its first level.
  std::string yaml = "rule_sets:\n  a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Adds a1 to a8, each a list of ten aliases of the set before it. Written out in full, a0 has 10
  // entries, a1 has 100, and a8 has 10 to the ninth.
  for (int i = 1; i < 9; ++i) {
    std::string previous = "*a" + std::to_string(i - 1);
    yaml += "  a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + previous;
    // Starts at 1 because the first alias was written with the opening bracket; nine more make
    // ten.
    for (int k = 1; k < 10; ++k) yaml += ", " + previous;
    yaml += "]\n";
  }
  // The total stays under the limit of 500 tried next, so all 90 are reported and can be counted
  // exactly.
  auto errors = CheckConfigurationText(yaml, "bomb.yaml", "");
  EXPECT_EQ(errors.size(), 90u);  // ten unknown rules in a0, ten lists in each of a1 to a8

  // The mistakes of one file are counted up to a bound.
  yaml = "computers: [&c {name: pc}";
  // Gives 1001 computers called pc. The first is valid and the other 1000 repeat its name, twice
  // as many mistakes as are listed.
  for (int i = 0; i < 1000; ++i) yaml += ", *c";
  yaml += "]\n";
  errors = CheckConfigurationText(yaml, "same.yaml", "");
  // 500 mistakes and one closing entry that says there are more. The ASSERT also protects back()
  // on the next line from an empty list.
  ASSERT_EQ(errors.size(), 501u);
  EXPECT_NE(errors.back().message.find("more than 500 mistakes"), std::string::npos) << errors.back().message;

  // One list of hours used by many computers is valid everywhere; the values
  // it stands for are counted up to a bound.
  yaml = "computers:\n  - {name: c0, schedule: {mon: &h [00-01";
  // With the range already written this makes 1101 ranges in the list anchored as h.
  for (int i = 0; i < 1100; ++i) yaml += ", 00-01";
  yaml += "]}}\n";
  // Computers c1 to c999 reuse the list of c0, so 1000 computers times 1101 ranges stand for
  // 1,101,000 values, just over the limit of 1,000,000. Lowering either loop's count can bring the
  // total under it, and then the text would have no error at all.
  for (int i = 1; i < 1000; ++i) yaml += "  - {name: c" + std::to_string(i) + ", schedule: {mon: *h}}\n";
  errors = CheckConfigurationText(yaml, "wide.yaml", "");
  // The only error is the limit itself, since the hours are valid for each computer.
  ASSERT_EQ(errors.size(), 1u) << Describe(errors);
  EXPECT_NE(errors[0].message.find("more than 1000000 values"), std::string::npos) << errors[0].message;

  // Deep nesting stops in the YAML reader with a place, not in a crash.
  std::string deep = "rules: " + std::string(5000, '[') + std::string(5000, ']') + "\n";
  // The brackets are balanced, so depth is what the reader objects to.
  errors = CheckConfigurationText(deep, "deep.yaml", "");
  ASSERT_EQ(errors.size(), 1u) << Describe(errors);
  // The whole text is on one line. The column is not compared, as it depends on the depth at which
  // the reader gives up.
  EXPECT_EQ(errors[0].line, 1);
}

// A filter that does not compile is reported where its error stands in the
// file, whichever way the YAML writes the text.
TEST(ConfigErrors, FilterErrorsPointIntoTheFile) {
  // The second "and" stands where an operand is needed. The text is plain ASCII, so one UTF-16
  // unit of the expression is one column in the file and offsets can be added to columns directly.
  const std::u16string expression = u"PROGRAM == \"sshd\" and and MESSAGE contains \"x\"";
  // Asks the filter checker directly for the message and the offset, and uses both as the expected
  // values. The test thus checks only how an offset is carried over into the YAML, and need not
  // change when the filter's wording does.
  auto filterError = lp::filter::CheckFilterExpression(expression);
  ASSERT_TRUE(filterError.has_value()) << "the test expression must not compile";
  const int offset = static_cast<int>(filterError->offset);
  // At offset 0 the error would coincide with the start of the expression, and a checker that
  // always pointed there would pass unnoticed.
  ASSERT_GT(offset, 0);
  // The second "and" fills offsets 22 to 24, so the limit of 26 lies just behind it.
  ASSERT_LT(offset, 20 + 6);  // the error lies on the expression's first line below

  // One way of writing the same expression in YAML, with the place where its first character
  // lands.
  struct Case {
    const char* what;
    std::string value;  // the YAML that writes the expression after "    filter: "
    int line, column;   // where the expression's first character stands
  };
  // "    filter: " has 12 characters, so a value on the same line starts at column 13.
  const int start = static_cast<int>(std::string("    filter: ").size()) + 1;
  const Case cases[] = {
      {"plain", "PROGRAM == \"sshd\" and and MESSAGE contains \"x\"", 5, start},
      {"single quoted", "'PROGRAM == \"sshd\" and and MESSAGE contains \"x\"'", 5, start + 1},
      {"double quoted", "\"PROGRAM == \\\"sshd\\\" and and MESSAGE contains \\\"x\\\"\"", 5, start + 1},
      {"literal block", "|\n      PROGRAM == \"sshd\" and and MESSAGE contains \"x\"", 6, 7},
      {"folded block", ">-\n      PROGRAM == \"sshd\"\n      and and MESSAGE contains \"x\"", 6, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto errors = CheckConfigurationText(kRule + "    filter: " + c.value + "\n", "f.yaml", "");
    ASSERT_EQ(errors.size(), 1u) << Describe(errors);
    // The filter checker's own message must be contained in the reported one, whichever way the
    // text was written.
    EXPECT_NE(errors[0].message.find(filterError->message), std::string::npos) << errors[0].message;
    // The branches are chosen by the case's name, so renaming a case above without changing it
    // here would send it to the last branch, with a wrong expected column.
    if (std::string(c.what) == "double quoted") {
      // Each escaped quote before the error takes one column more in the file.
      EXPECT_EQ(errors[0].line, c.line);
      EXPECT_EQ(errors[0].column, c.column + offset + (offset > 12 ? 2 : offset > 11 ? 1 : 0));
    } else if (std::string(c.what) == "folded block") {
      // The error lies on the second line of the block when past "PROGRAM == \"sshd\" ".
      int firstLine = static_cast<int>(std::string("PROGRAM == \"sshd\" ").size());
      EXPECT_EQ(errors[0].line, offset >= firstLine ? c.line + 1 : c.line);
      EXPECT_EQ(errors[0].column, offset >= firstLine ? c.column + offset - firstLine : c.column + offset);
    } else {
      EXPECT_EQ(errors[0].line, c.line);
      // Nothing is escaped or folded before the error in these forms, so the offset is simply
      // added: for offset 22 that gives column 35 in the plain form and 29 in the literal block.
      EXPECT_EQ(errors[0].column, c.column + offset);
    }
  }
}

}  // namespace
}  // namespace lp::settings::testing
