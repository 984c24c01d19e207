// Reading a configuration text: the file's bounds and YAML syntax, then the
// sections in the order below.
#include "ConfigReader.h"

#include <utf8cpp/utf8.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <sstream>

#include "Reading.h"

namespace lp::settings {
namespace {

constexpr size_t kMaxFileBytes = 16u << 20;

// The sections in the order they are read, with the top-level keys each
// reads. A section reads after those it refers to: rule sets name rules, and
// computers name rules and rule sets. A new section is a file with its
// function (declared in Reading.h) and one line here.
struct Section {
  std::initializer_list<std::string_view> keys;
  void (*read)(Reading& reading, const Fields& top);
};
const Section kSections[] = {
    {{"general"}, ReadGeneralSection},
    {{"commands"}, ReadCommandsSection},
    {{"rules"}, ReadRulesSection},
    {{"rule_sets"}, ReadRuleSetsSection},
    {{"computers", "defaults"}, ReadComputersSection},
    {{"unknown_source_computer"}, ReadUnknownSourceSection},
    {{"console"}, ReadConsoleSection},
    {{"recipients"}, ReadRecipientsSection},  // checks the names rules give
    {{"delivery"}, ReadDeliverySection},      // checks the webhooks users name
    {{"inputs", "outputs", "metrics", "user"}, ReadServiceSections},
    {{}, CheckFieldsSection},  // after every rule, rule set and computer
};

std::vector<std::string_view> TopKeys() {
  std::vector<std::string_view> keys;
  for (const Section& section : kSections) keys.insert(keys.end(), section.keys);
  return keys;
}

// Where the documents of a YAML stream begin, found by parsing events only.
// YAML::LoadAll of this yaml-cpp never ends on a stream whose document begins
// with a token no node can begin with (a "," at the start of a line): it
// makes empty documents without moving on. The scan stops there instead.
// The same scan finds a quoted value whose closing quote never comes, which
// this yaml-cpp takes to run to the end of the file.
struct DocumentScan {
  std::optional<size_t> secondStart;  // the second document, when there is one
  std::optional<size_t> stuckAt;      // where the parser stopped moving
  std::optional<size_t> unterminatedQuote;  // the opening quote of a value never closed
};

// Whether the quoted scalar that opens at `open` (a ' or a ") closes before
// the end of `text`: "..." with backslash escapes, '...' with '' for a quote.
bool QuoteCloses(std::string_view text, size_t open) {
  const char quote = text[open];
  for (size_t i = open + 1; i < text.size(); ++i) {
    if (quote == '"' && text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
        ++i;
        continue;
      }
      return true;
    }
  }
  return false;
}

class DocumentStarts final : public YAML::EventHandler {
 public:
  explicit DocumentStarts(std::string_view text) : text(text) {}
  long start = -1;
  std::optional<size_t> unterminatedQuote;
  void OnDocumentStart(const YAML::Mark& mark) override { start = mark.pos; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t, const std::string&) override {
    // A quoted scalar has the non-specific tag "!" and its mark on the quote.
    if (tag != "!" || mark.pos < 0 || unterminatedQuote) return;
    const auto at = static_cast<size_t>(mark.pos);
    if (at < text.size() && (text[at] == '"' || text[at] == '\'') && !QuoteCloses(text, at)) unterminatedQuote = at;
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}

 private:
  std::string_view text;
};

DocumentScan ScanDocuments(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  DocumentStarts handler(text);
  DocumentScan scan;
  long previous = -1;
  for (int document = 0; document < 3 && parser.HandleNextDocument(handler); ++document) {
    if (handler.start < 0) break;
    if (handler.start == previous) {
      scan.stuckAt = static_cast<size_t>(handler.start);
      break;
    }
    if (document == 1) scan.secondStart = static_cast<size_t>(handler.start);
    previous = handler.start;
  }
  scan.unterminatedQuote = handler.unterminatedQuote;
  return scan;
}

// The root of the file's one document; stops reading when there is none.
Value LoadDocument(Reading& r) {
  std::string_view text = r.Source().Text();
  if (text.size() > kMaxFileBytes) {
    r.Error(Spot{0}, "the file is larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB");
    throw StopReading{};
  }
  if (auto bad = utf8::find_invalid(text.begin(), text.end()); bad != text.end()) {
    r.Error(Spot{static_cast<size_t>(bad - text.begin())}, "the file is not valid UTF-8 text");
    throw StopReading{};
  }
  YAML::Node document;
  std::string copy(text);
  try {
    DocumentScan scan = ScanDocuments(copy);
    if (scan.stuckAt) {
      r.Error(Spot{*scan.stuckAt}, "YAML syntax: unexpected " + Quote(text.substr(*scan.stuckAt, 1)) +
                                       " where a document or a value should begin");
      throw StopReading{};
    }
    if (scan.unterminatedQuote) {
      r.Error(Spot{*scan.unterminatedQuote},
              std::string("YAML syntax: the quoted value that begins here has no closing ") +
                  (text[*scan.unterminatedQuote] == '"' ? "\"" : "'") + "; it would take in the rest of the file");
      throw StopReading{};
    }
    if (scan.secondStart) {
      r.Error(Spot{*scan.secondStart}, "the file holds more than one YAML document; expected one");
    }
    document = YAML::Load(copy);
  } catch (const YAML::Exception& e) {
    Spot place{0};
    if (e.mark.pos >= 0) place = Spot{static_cast<size_t>(e.mark.pos)};
    r.Error(place, "YAML syntax: " + e.msg);
    throw StopReading{};
  }
  Value root{document, Spot{0}};
  if (!root.node.IsDefined() || root.node.IsNull()) {
    r.Error(Spot{0}, "the configuration is empty; expected a mapping with the keys general, rules, "
                     "rule_sets, computers, defaults");
    throw StopReading{};
  }
  root.place = r.SpotOf(root.node, Spot{0});
  return root;
}

}  // namespace

ReadResult ReadConfiguration(std::string_view text, const std::string& file, const std::string& baseDirectory) {
  Reading reading(text, file, baseDirectory);
  try {
    Value root = LoadDocument(reading);
    static const std::vector<std::string_view> kTopKeys = TopKeys();
    auto top = reading.ReadMap(root, "the configuration", kTopKeys);
    if (!top) throw StopReading{};
    for (const Section& section : kSections) section.read(reading, *top);
  } catch (const StopReading&) {
  }
  ReadResult result;
  result.errors = reading.TakeErrors();
  if (result.errors.empty()) {
    reading.snapshot->file = file;
    result.snapshot = std::move(reading.snapshot);
  }
  return result;
}

}  // namespace lp::settings
