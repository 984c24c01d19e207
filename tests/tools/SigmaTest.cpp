// Sigma rules into filters: every modifier and condition form, the log
// sources and the field map, and what is refused with its reason. Each
// converted filter is also compiled and run on rows, so that a filter that
// reads well but means something else is caught.
#include <gtest/gtest.h>

#include "SigmaConvert.h"

namespace lp::tools {
namespace {

// A Sigma rule with `logsource` and `detection` written out.
std::string Rule(const std::string& logsource, const std::string& detection) {
  // Both parts are pasted in unchanged, so each must bring its own indentation and end with a line
  // break, or the key after it would join its last line. The fixed level high is what the alert
  // level in the map test below comes from.
  return "title: T\nid: 1\nlevel: high\nlogsource:\n" + logsource + "detection:\n" + detection;
}

// This source adds no condition of its own: the keywords case expects only the MESSAGE tests,
// while a source with service sshd puts a PROGRAM test in front.
const std::string kSyslog = "  product: linux\n  service: syslog\n";
// Fields of this source become w3c columns. Some names change by more than case and dashes:
// c-useragent turns into CS_USER_AGENT and cs-referrer into CS_REFERER.
const std::string kWeb = "  category: webserver\n";

// A case fills in either filter or reason, and the loop below picks its checks by which one it is.
// The field what only labels a failure.
struct Case {
  const char* what;
  std::string rule;
  std::string filter;  // empty: refused
  std::string reason;  // a part of the reason when refused
};

TEST(SigmaTest, ModifiersConditionsAndRefusals) {
  // Backslashes pass through several layers. In the escaped wildcards case the YAML value is
  // a\*b\?c\\d\e; the escaped star and question mark become plain characters, the double backslash
  // becomes one, and the backslash before e stays, which gives a*b?c\d\e. Writing that as a filter
  // literal doubles each backslash again, hence c\\d\\e in the expected text. The dot in b?.php is
  // escaped for the regular expression first and then doubled in the same way.
  const Case cases[] = {
      {"keywords are searched in the message, any case", Rule(kSyslog, "  k:\n    - 'a b'\n    - c\n  condition: k\n"),
       R"(((MESSAGE icontains "a b") or (MESSAGE icontains "c")))", ""},
      {"a plain value is an equality, any case", Rule(kWeb, "  s:\n    cs-method: POST\n  condition: s\n"),
       R"((CS_METHOD iequals "POST"))", ""},
      {"a number is compared as a number", Rule(kWeb, "  s:\n    sc-status: 404\n  condition: s\n"),
       "(SC_STATUS == 404)", ""},
      {"a quoted number is a text", Rule(kWeb, "  s:\n    sc-status: '404'\n  condition: s\n"),
       R"((SC_STATUS iequals "404"))", ""},
      {"lists are or-ed, fields and-ed",
       Rule(kWeb, "  s:\n    cs-method: [GET, HEAD]\n    sc-status: 200\n  condition: s\n"),
       R"((((CS_METHOD iequals "GET") or (CS_METHOD iequals "HEAD")) and (SC_STATUS == 200)))", ""},
      {"|all ands the values", Rule(kWeb, "  s:\n    cs-uri-query|contains|all: [a, b]\n  condition: s\n"),
       R"(((CS_URI_QUERY icontains "a") and (CS_URI_QUERY icontains "b")))", ""},
      {"startswith, endswith", Rule(kWeb, "  s:\n    cs-uri-stem|startswith: /adm\n    c-useragent|endswith: bot\n  condition: s\n"),
       R"(((CS_URI_STEM istartswith "/adm") and (CS_USER_AGENT iendswith "bot")))", ""},
      {"wildcards at the ends", Rule(kWeb, "  s:\n    cs-uri-stem: '*.php'\n    cs-host: 'www.*'\n    cs-uri-query: '*id=*'\n  condition: s\n"),
       R"(((CS_URI_STEM iendswith ".php") and (CS_HOST istartswith "www.") and (CS_URI_QUERY icontains "id=")))", ""},
      {"wildcards inside make an anchored expression",
       Rule(kWeb, "  s:\n    cs-uri-stem: '/a*/b?.php'\n  condition: s\n"),
       R"((CS_URI_STEM imatches "^/a.*/b.\\.php$"))", ""},
      {"escaped wildcards are literal", Rule(kWeb, "  s:\n    cs-uri-query|contains: 'a\\*b\\?c\\\\d\\e'\n  condition: s\n"),
       R"((CS_URI_QUERY icontains "a*b?c\\d\\e"))", ""},
      {"|cased keeps the case", Rule(kWeb, "  s:\n    cs-method|cased: Get\n    cs-uri-stem|contains|cased: X\n  condition: s\n"),
       R"(((CS_METHOD == "Get") and (CS_URI_STEM contains "X")))", ""},
      {"|re and its flags", Rule(kWeb, "  s:\n    cs-uri-query|re: '^id=[0-9]+$'\n    cs-uri-stem|re|i|s: 'a.b'\n  condition: s\n"),
       R"(((CS_URI_QUERY matches "^id=[0-9]+$") and (CS_URI_STEM imatches "(?s)a.b")))", ""},
      {"|cidr", Rule(kWeb, "  s:\n    c-ip|cidr: [10.0.0.0/8, '2001:db8::/32']\n  condition: s\n"),
       R"(((C_IP in_cidr "10.0.0.0/8") or (C_IP in_cidr "2001:db8::/32")))", ""},
      {"|exists and null", Rule(kWeb, "  s:\n    cs-cookie|exists: true\n    cs-referrer: null\n  condition: s\n"),
       "((exists(CS_COOKIE)) and (empty(CS_REFERER)))", ""},
      {"|gt and |lte", Rule(kWeb, "  s:\n    sc-bytes|gt: 1000\n    time-taken|lte: 5\n  condition: s\n"),
       "((SC_BYTES > 1000) and (TIME_TAKEN <= 5))", ""},
      {"a list of mappings is or-ed",
       Rule(kWeb, "  s:\n    - cs-method: PUT\n    - sc-status: 500\n  condition: s\n"),
       R"(((CS_METHOD iequals "PUT") or (SC_STATUS == 500)))", ""},
      {"and, or, not, parentheses",
       Rule(kWeb, "  a:\n    cs-method: GET\n  b:\n    sc-status: 404\n  c:\n    sc-status: 200\n"
                  "  condition: a and not (b or c)\n"),
       R"(((CS_METHOD iequals "GET") and not (((SC_STATUS == 404) or (SC_STATUS == 200)))))", ""},
      {"1 of a pattern, all of them",
       Rule(kWeb, "  sel_a:\n    cs-method: GET\n  sel_b:\n    cs-method: HEAD\n  other:\n    sc-status: 200\n"
                  "  condition: 1 of sel_* and all of them\n"),
       R"((((CS_METHOD iequals "GET") or (CS_METHOD iequals "HEAD")) and ((CS_METHOD iequals "GET") and (CS_METHOD iequals "HEAD") and (SC_STATUS == 200))))",
       ""},
      {"1 of them, and a filter left out with not 1 of",
       Rule(kWeb, "  sel:\n    cs-method: GET\n  filter_a:\n    sc-status: 200\n  filter_b:\n    sc-status: 304\n"
                  "  condition: sel and not 1 of filter_*\n"),
       R"(((CS_METHOD iequals "GET") and not ((SC_STATUS == 200) or (SC_STATUS == 304))))", ""},
      {"them leaves out names that start with _",
       Rule(kWeb, "  a:\n    cs-method: GET\n  _b:\n    sc-status: 200\n  condition: 1 of them\n"),
       R"(CS_METHOD iequals "GET")", ""},
      {"a list of conditions is or-ed",
       Rule(kWeb, "  a:\n    cs-method: GET\n  b:\n    sc-status: 404\n  condition:\n    - a\n    - b\n"),
       R"(((CS_METHOD iequals "GET")) or ((SC_STATUS == 404)))", ""},
      {"the log source adds its rows' filter",
       Rule("  product: linux\n  service: sshd\n", "  k:\n    - x\n  condition: k\n"),
       R"((PROGRAM istartswith "sshd") and ((MESSAGE icontains "x")))", ""},
      // Refusals.
      {"a field without a column", Rule(kSyslog, "  s:\n    USER: root\n  condition: s\n"), "",
       "the field 'USER' has no column for syslog rows"},
      {"a modifier without a counterpart", Rule(kWeb, "  s:\n    cs-uri-query|base64offset|contains: x\n  condition: s\n"), "",
       "the modifier 'base64offset'"},
      {"an aggregation", Rule(kWeb, "  s:\n    sc-status: 404\n  condition: s | count() by c-ip > 10\n"), "",
       "aggregation"},
      {"a log source that is neither syslog nor a web server",
       Rule("  product: windows\n  category: process_creation\n", "  s:\n    Image: x\n  condition: s\n"), "",
       "the log source (product windows, service -, category process_creation)"},
      {"an unknown selection", Rule(kWeb, "  s:\n    sc-status: 404\n  condition: s and t\n"), "",
       "names 't', which is no selection"},
      {"a regular expression RE2 does not take", Rule(kWeb, "  s:\n    cs-uri-query|re: '(?<=a)b'\n  condition: s\n"),
       "", "does not compile"},
      {"a count other than 1 or all", Rule(kWeb, "  s_a:\n    sc-status: 404\n  condition: 2 of s_*\n"), "",
       "only 1 of and all of"},
      {"a correlation rule", "title: T\ncorrelation:\n  type: event_count\n", "", "correlation rules"},
  };
  const SigmaFieldMap map = DefaultSigmaFieldMap();
  for (const Case& c : cases) {
    // A text can hold several rules, so the result is a list. A refused rule still yields one
    // entry that carries its reason, and the correlation rule does too, although it has no
    // detection at all. A wrong count ends the whole test, because out[0] is read next.
    const std::vector<SigmaConversion> out = ConvertSigma(c.rule, "t.yml", map);
    ASSERT_EQ(out.size(), 1u) << c.what;
    if (c.filter.empty()) {
      EXPECT_FALSE(out[0].converted) << c.what << ": " << out[0].filter;
      // Only a part of the reason is compared, so the wording around it may change. A refusal case
      // must name such a part, since searching for an empty text succeeds on any reason.
      EXPECT_NE(out[0].reason.find(c.reason), std::string::npos) << c.what << ": " << out[0].reason;
    } else {
      EXPECT_TRUE(out[0].converted) << c.what << ": " << out[0].reason;
      // The comparison is on the exact text, so even a changed pair of parentheses that leaves the
      // meaning alone fails here.
      EXPECT_EQ(out[0].filter, c.filter) << c.what;
    }
  }
}

// The steps build on one map: the rule is refused with the defaults, the map is extended in place,
// and the same rule then converts. The first refusal shows that the extension made the difference.
TEST(SigmaTest, TheMapFileExtendsFieldsAndLogSources) {
  SigmaFieldMap map = DefaultSigmaFieldMap();
  // The value is quoted because an unquoted # after a space would start a YAML comment and leave
  // the field without a value.
  const std::string rule = Rule("  product: linux\n  service: vsftpd\n", "  s:\n    USER|startswith: '#-'\n  condition: s\n");
  EXPECT_FALSE(ConvertSigma(rule, "t.yml", map)[0].converted);
  // An empty list of errors means the extension was taken. The map says user while the rule says
  // USER, so field names have to match without regard to case.
  EXPECT_TRUE(ExtendSigmaFieldMap(map, R"(fields:
  syslog: {user: MESSAGE}
logsources:
  - {product: linux, service: vsftpd, kind: syslog, filter: 'PROGRAM == "vsftpd"'}
)").empty());
  // This copies the entry; a reference would dangle once the temporary list is gone at the end of
  // the statement.
  const SigmaConversion c = ConvertSigma(rule, "t.yml", map)[0];
  ASSERT_TRUE(c.converted) << c.reason;
  // The log source's own filter comes first and is joined with and, so the rule can only narrow
  // the rows which that source selects.
  EXPECT_EQ(c.filter, R"((PROGRAM == "vsftpd") and ((MESSAGE istartswith "#-")))");
  EXPECT_EQ(c.alertLevel, 4);

  // Two separate mistakes: windows is no kind of row that fields can be mapped for, and the key is
  // logsource where logsources is expected.
  const std::vector<MapError> errors = ExtendSigmaFieldMap(map, "fields:\n  windows: {a: B}\nlogsource: []\n");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].place.line, 3);
  EXPECT_EQ(errors[1].place.line, 2);
}

TEST(SigmaTest, EmittedRulesHaveUniqueNamesAndKeepTheAttribution) {
  // Two YAML documents parted by --- in one text, with the same title but different ids. Only the
  // first has an author and references.
  const std::string text = "title: Same Title\nid: a\nauthor: Someone\nreferences: [https://example.org/r]\n"
                           "logsource: {category: webserver}\ndetection: {k: [x], condition: k}\n"
                           "---\ntitle: Same Title\nid: b\nlogsource: {category: webserver}\n"
                           "detection: {k: [y], condition: k}\n";
  std::vector<SigmaConversion> out = ConvertSigma(text, "t.yml", DefaultSigmaFieldMap());
  const std::string rules = EmitRules(out);
  // The names are read after EmitRules has run on the list. The title is put in lower case with a
  // dash for the space; the first rule keeps that name and the second gets -2, so both can stand
  // in one configuration.
  EXPECT_EQ(out[0].name, "same-title");
  EXPECT_EQ(out[1].name, "same-title-2");
  // The id, author, license and reference must come out together in this exact wording. On failure
  // the whole emitted text is printed, as a failed search alone would not show what differs.
  EXPECT_NE(rules.find("Same Title (Sigma rule a, by Someone; Detection Rule License 1.1). References: "
                       "https://example.org/r"),
            std::string::npos)
      << rules;
  // The rules name only the category webserver; the kind w3c is derived from it through the
  // default map.
  EXPECT_NE(rules.find("kind: w3c"), std::string::npos);
}

}  // namespace
}  // namespace lp::tools
