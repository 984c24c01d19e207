/*
 * Compares what a run of the engine produced with what a test case expects. ParseAlerts and
 * ShownCommand bring alerts and launches into the form in which CaseOutcome holds them, and
 * CompareCase then goes through the expectations one after the other. An expectation the case
 * leaves out is not checked, and a difference does not end the comparison, so one run can report
 * several. Commands are compared word by word rather than as text.
 */
#include "CaseCheck.h"

#include <pugixml.hpp>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "logicprocessor/common/Utf.h"
#include "platform/Arguments.h"

namespace lp::tools {
namespace {

std::string Shown(const std::string& rule) { return rule.empty() ? "none" : rule; }

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Judges each expectation on its own against the alerts of its type. Alerts of a type the case
// does not mention are ignored.
void CompareAlerts(const TestCase& c, const CaseOutcome& o, std::vector<std::string>& failures) {
  for (const AlertExpectation& a : c.alerts) {
    std::vector<const Alert*> ofType;
    for (const Alert& alert : o.alerts) {
      if (alert.type == a.type) ofType.push_back(&alert);
    }
    if (!a.queued) {
      if (!ofType.empty()) failures.push_back("alerts: expected no alert of type " + a.type + ", got " + std::to_string(ofType.size()));
      continue;
    }
    if (ofType.empty()) {
      failures.push_back("alerts: expected an alert of type " + a.type + ", none was queued");
      continue;
    }
    // With no texts to look for, an alert of the right type is enough.
    bool found = a.contains.empty();
    for (const Alert* alert : ofType) {
      // One single alert has to hold all the texts. If "db01" stands in one email and "root" in
      // another, an expectation of both fails.
      bool all = true;
      for (const std::string& text : a.contains) all = all && alert->text.find(text) != std::string::npos;
      found = found || all;
    }
    if (!found) {
      std::string texts;
      for (const std::string& t : a.contains) texts += (texts.empty() ? "" : ", ") + Quoted(t);
      failures.push_back("alerts: no " + a.type + " alert holds " + texts + "; the first one reads " +
                         Quoted(ofType.front()->text));
    }
  }
}

// `word` as a shell reads it back as one word: as it stands when it is made
// of characters no shell treats specially, else between single quotes.
std::string ShellWord(const std::string& word) {
  // An empty word is not plain: unquoted it would vanish from the command, so it is shown as ''.
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
  });
  if (plain) return word;
  std::string quoted = "'";
  // Nothing can be escaped between single quotes, so a quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The words of a launch as written (a case's `command`, or ShownCommand), split
// as the engine splits a command's parameters; nothing when a quote is not closed.
std::optional<std::vector<std::string>> Words(const std::string& command) {
  std::vector<std::string> words;
  if (!lp::platform::SplitArguments(command, words)) return std::nullopt;
  return words;
}

}  // namespace

// Quotes word by word, so the borders between arguments stay visible: /usr/bin/logger with the
// arguments -t and disk full gives /usr/bin/logger -t 'disk full'.
std::string ShownCommand(std::u16string_view program, const std::vector<std::u16string>& arguments) {
  std::string shown = ShellWord(lp::text::ToUtf8(program));
  for (const std::u16string& argument : arguments) shown += " " + ShellWord(lp::text::ToUtf8(argument));
  return shown;
}

std::vector<Alert> ParseAlerts(std::string_view xml) {
  std::vector<Alert> alerts;
  // The engine's text is a sequence without a single root. The added root makes it one document,
  // and lets an empty text parse as no alerts instead of failing for want of an element.
  const std::string wrapped = "<alerts>" + std::string(xml) + "</alerts>";
  pugi::xml_document doc;
  const pugi::xml_parse_result result = doc.load_buffer(wrapped.data(), wrapped.size());
  if (!result) throw std::runtime_error(std::string("the alert XML is not well-formed: ") + result.description());
  for (pugi::xml_node alert : doc.child("alerts").children("alert")) {
    Alert a;
    a.type = alert.attribute("type").value();
    a.body = alert.child("body").text().get();
    // Joins the text of the child elements in document order, the body among them, with a line
    // break between two parts so that their words do not run together.
    for (pugi::xml_node part : alert.children()) {
      if (!a.text.empty()) a.text += "\n";
      a.text += part.text().get();
    }
    alerts.push_back(std::move(a));
  }
  return alerts;
}

std::vector<std::string> CompareCase(const TestCase& c, const CaseOutcome& o) {
  std::vector<std::string> failures;
  // A case without rows counts as one whose last line matched no rule.
  const std::string last = o.rules.empty() ? std::string() : o.rules.back();
  if (c.rule && *c.rule != last) failures.push_back("rule: expected " + Shown(*c.rule) + ", got " + Shown(last));
  if (c.rules) {
    for (size_t i = 0; i < c.rules->size() && i < o.rules.size(); ++i) {
      if ((*c.rules)[i] != o.rules[i]) {
        failures.push_back("rules: line " + std::to_string(i + 1) + ": expected " + Shown((*c.rules)[i]) + ", got " +
                           Shown(o.rules[i]));
      }
    }
  }
  auto yesNo = [](bool b) { return std::string(b ? "true" : "false"); };
  if (c.fired && *c.fired != o.fired) failures.push_back("fired: expected " + yesNo(*c.fired) + ", got " + yesNo(o.fired));
  if (c.level && *c.level != o.level) {
    failures.push_back("level: expected " + std::to_string(*c.level) + ", got " + std::to_string(o.level));
  }
  if (c.archived && *c.archived != o.archived) {
    failures.push_back("archived: expected " + yesNo(*c.archived) + ", got " + yesNo(o.archived));
  }
  // Only the fields the case names are compared, as exact text; a name the row lacks is a failure
  // of its own.
  for (const auto& [name, value] : c.fieldValues) {
    auto it = o.fields.find(name);
    if (it == o.fields.end()) {
      failures.push_back("fields: the row has no field " + name);
    } else if (it->second != value) {
      failures.push_back("fields: " + name + ": expected " + Quoted(value) + ", got " + Quoted(it->second));
    }
  }
  CompareAlerts(c, o, failures);
  if (c.command) {
    const std::optional<std::vector<std::string>> expected = Words(*c.command);
    // Without the test of expected, two commands that both fail to split would count as equal,
    // since two empty optionals compare equal.
    const auto same = [&](const std::string& command) { return expected && Words(command) == expected; };
    // An empty expected command means that nothing may be launched. Otherwise one matching launch
    // among those of the case is enough, and further launches are no failure. The messages quote
    // only the first launch.
    if (c.command->empty() && !o.commands.empty()) {
      failures.push_back("command: expected none, got " + Quoted(o.commands.front()));
    } else if (!c.command->empty() && !expected) {
      failures.push_back("command: " + Quoted(*c.command) + " has a quote that is not closed");
    } else if (!c.command->empty() && std::none_of(o.commands.begin(), o.commands.end(), same)) {
      failures.push_back("command: expected " + Quoted(*c.command) + ", got " +
                         (o.commands.empty() ? std::string("none") : Quoted(o.commands.front())));
    }
  }
  return failures;
}

}  // namespace lp::tools
