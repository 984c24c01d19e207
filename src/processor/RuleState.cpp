/*
 * Turns the threshold and suppression state of a computer's rules into text and back.
 * WriteRuleState puts out a line with the rule's name, followed by lines for its unkeyed threshold
 * rows, its threshold keys and its suppression keys, told apart by their first letter.
 * ReadRuleState has Parse take the whole text through a Reader into RuleLines before it touches
 * the evaluator, so a malformed text is refused with nothing changed. The Put functions and the
 * Reader's methods mirror each other, so a change of the format must be made on both sides.
 */
#include "processor/RuleState.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "evaluators/ComputerEvaluator.h"

namespace lp {
namespace {

void PutNumber(std::u16string& out, int64_t n) {
  for (char c : std::to_string(n)) out.push_back(static_cast<char16_t>(c));
}

// The length in front lets a name hold spaces, colons or line breaks without escaping: Fail
// becomes 4:Fail.
void PutText(std::u16string& out, std::u16string_view text) {
  PutNumber(out, static_cast<int64_t>(text.size()));
  out.push_back(u':');
  out.append(text);
}

// A key in hexadecimal, four digits per UTF-16 unit: keys hold zeros (they
// separate the fields of a key) and any character of the rows.
void PutKey(std::u16string& out, std::u16string_view key) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  out.push_back(u'x');
  for (char16_t c : key) {
    // Takes the highest four bits first: the letter A, 0x0041, gives the digits 0, 0, 4, 1 and so
    // x0041.
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kDigits[(c >> shift) & 0xF]);
  }
}

// The count comes first, so the reader knows where the times end and the next field begins: times
// 100 and 130 become "2 100 130".
void PutTimes(std::u16string& out, const ThresholdList& times) {
  PutNumber(out, static_cast<int64_t>(times.Count()));
  for (size_t i = 0; i < times.Count(); ++i) {
    out.push_back(u' ');
    PutNumber(out, times.At(i));
  }
}

// A reader of the text form; every Read* answers nothing once the text
// departs from it.
class Reader {
 public:
  explicit Reader(std::u16string_view text) : text(text) {}
  bool AtEnd() const { return at >= text.size(); }
  // Moves on only when the word matches, so Parse can try one line start after another at the same
  // place.
  bool Word(std::u16string_view word) {
    if (text.substr(at, word.size()) != word) return false;
    at += word.size();
    return true;
  }
  std::optional<int64_t> Number() {
    const size_t start = at;
    const bool negative = at < text.size() && text[at] == u'-';
    if (negative) ++at;
    int64_t n = 0;
    size_t digits = 0;
    // Eighteen digits stay below the int64_t maximum of about 9.2e18, so the sum cannot overflow.
    // A number with more digits is refused below, not cut in two.
    while (at < text.size() && text[at] >= u'0' && text[at] <= u'9' && digits < 18) {
      n = n * 10 + (text[at++] - u'0');
      ++digits;
    }
    if (digits == 0 || (at < text.size() && text[at] >= u'0' && text[at] <= u'9')) {
      at = start;
      return std::nullopt;
    }
    return negative ? -n : n;
  }
  std::optional<std::u16string_view> Text() {
    const std::optional<int64_t> length = Number();
    // The length is compared with what is left after the colon; without that, substr would quietly
    // return a shorter text.
    if (!length || *length < 0 || !Word(u":") || static_cast<size_t>(*length) > text.size() - at) return std::nullopt;
    const std::u16string_view out = text.substr(at, static_cast<size_t>(*length));
    at += out.size();
    return out;
  }
  std::optional<std::u16string> Key() {
    if (!Word(u"x")) return std::nullopt;
    std::u16string key;
    // A key runs to the end of its line, which is why it is written as the last field. A bare x is
    // the empty key.
    while (at < text.size() && text[at] != u'\n') {
      if (text.size() - at < 4) return std::nullopt;
      char16_t c = 0;
      for (int i = 0; i < 4; ++i) {
        const char16_t d = text[at++];
        const int v = d >= u'0' && d <= u'9' ? d - u'0' : d >= u'a' && d <= u'f' ? d - u'a' + 10 : -1;
        if (v < 0) return std::nullopt;
        // Each digit moves the earlier ones up by four bits: 0041 passes through 0, 0, 4 and ends
        // at 0x41.
        c = static_cast<char16_t>((c << 4) | v);
      }
      key.push_back(c);
    }
    return key;
  }
  std::optional<std::vector<int64_t>> Times() {
    const std::optional<int64_t> count = Number();
    // Each time takes at least two characters, so a count above the text's length cannot be true
    // and is refused before the loop.
    if (!count || *count < 0 || static_cast<size_t>(*count) > text.size()) return std::nullopt;
    std::vector<int64_t> times;
    for (int64_t i = 0; i < *count; ++i) {
      std::optional<int64_t> t;
      if (!Word(u" ") || !(t = Number())) return std::nullopt;
      times.push_back(*t);
    }
    return times;
  }

 private:
  std::u16string_view text;
  size_t at = 0;
};

// One keyed line of either sort: start and times are filled for a threshold key; firedAt, count
// and open for a suppression key.
struct KeyLine {
  bool suppression = false;
  std::u16string key;
  int64_t seen = 0, start = 0, firedAt = 0, count = 0, open = 0;
  std::vector<int64_t> times;
};
struct RuleLines {
  // A view into the parsed text, which must therefore outlive the RuleLines.
  std::u16string_view name;
  std::optional<std::pair<int64_t, std::vector<int64_t>>> unkeyed;
  std::vector<KeyLine> keys;
};

// Both sorts begin with two numbers and end with the key. "120 100 2 100 120 x0041" is a threshold
// key A seen at 120, its window started at 100, with two times; "120 100 3 1 x0041" is a
// suppression key fired at 100, with 3 suppressed and the window open.
bool ReadKeyLine(Reader& r, bool suppression, KeyLine& line) {
  line.suppression = suppression;
  std::optional<int64_t> seen, a, b, c;
  if (!(seen = r.Number()) || !r.Word(u" ") || !(a = r.Number()) || !r.Word(u" ")) return false;
  line.seen = *seen;
  if (suppression) {
    if (!(b = r.Number()) || !r.Word(u" ") || !(c = r.Number()) || !r.Word(u" ")) return false;
    line.firedAt = *a;
    line.count = *b;
    line.open = *c;
  } else {
    auto times = r.Times();
    if (!times || !r.Word(u" ")) return false;
    line.start = *a;
    line.times = std::move(*times);
  }
  auto key = r.Key();
  if (!key) return false;
  line.key = std::move(*key);
  return true;
}

// Gives nothing at the first departure from the format. An empty text is valid and gives an empty
// list, so reading it changes no rule.
std::optional<std::vector<RuleLines>> Parse(std::u16string_view text) {
  Reader r(text);
  std::vector<RuleLines> rules;
  while (!r.AtEnd()) {
    if (r.Word(u"rule ")) {
      auto name = r.Text();
      if (!name) return std::nullopt;
      rules.push_back({*name, std::nullopt, {}});
    } else if (rules.empty()) {
      return std::nullopt;
    } else if (r.Word(u"u ")) {
      std::optional<int64_t> start;
      std::optional<std::vector<int64_t>> times;
      if (!(start = r.Number()) || !r.Word(u" ") || !(times = r.Times())) return std::nullopt;
      rules.back().unkeyed.emplace(*start, std::move(*times));
    } else if (const bool threshold = r.Word(u"k "); threshold || r.Word(u"s ")) {
      KeyLine line;
      if (!ReadKeyLine(r, !threshold, line)) return std::nullopt;
      rules.back().keys.push_back(std::move(line));
    } else {
      return std::nullopt;
    }
    // The last line needs its line break too, so a text cut off within a line is refused.
    if (!r.Word(u"\n")) return std::nullopt;
  }
  return rules;
}

void Fill(ThresholdList& list, const std::vector<int64_t>& times) {
  list.Clear();
  for (int64_t t : times) list.Append(t);
}

}  // namespace

std::u16string WriteRuleState(const ComputerEvaluator& evaluator) {
  std::u16string out;
  for (const std::unique_ptr<RuleEvaluator>& rule : evaluator.ruleEvaluators) {
    if (rule == nullptr || rule->rule == nullptr) continue;
    // A rule without a threshold or a suppression window keeps no state.
    if (!rule->rule->IsThresholdEnabled() && (rule->shared == nullptr || rule->shared->suppressInterval <= 0)) continue;
    out += u"rule ";
    PutText(out, rule->rule->GetName());
    out += u"\n";
    // Without times the line is left out, and reading the text back sets windowStart to 0.
    if (rule->thresholdTimes.Count() > 0) {
      out += u"u ";
      PutNumber(out, rule->windowStart);
      out += u" ";
      PutTimes(out, rule->thresholdTimes);
      out += u"\n";
    }
    // The oldest key is written first, and ReadRuleState touches the keys in the order of the
    // text, so they are restored in the same order.
    rule->thresholdKeys.ForEachOldestFirst([&](std::u16string_view key, int64_t seen, const ThresholdState& s) {
      out += u"k ";
      PutNumber(out, seen);
      out += u" ";
      PutNumber(out, s.windowStart);
      out += u" ";
      PutTimes(out, s.thresholdTimes);
      out += u" ";
      PutKey(out, key);
      out += u"\n";
    });
    rule->suppressionKeys.ForEachOldestFirst([&](std::u16string_view key, int64_t seen, const SuppressionState& s) {
      out += u"s ";
      PutNumber(out, seen);
      out += u" ";
      PutNumber(out, s.firedAt);
      out += u" ";
      PutNumber(out, s.suppressed);
      out += s.open ? u" 1 " : u" 0 ";
      PutKey(out, key);
      out += u"\n";
    });
  }
  return out;
}

bool ReadRuleState(ComputerEvaluator& evaluator, std::u16string_view text) {
  const std::optional<std::vector<RuleLines>> rules = Parse(text);
  if (!rules) return false;
  for (const RuleLines& lines : *rules) {
    // The search goes on after a match, so rules that share a name all receive the state. Rules
    // the text does not name keep what they hold.
    for (const std::unique_ptr<RuleEvaluator>& rule : evaluator.ruleEvaluators) {
      if (rule == nullptr || rule->rule == nullptr || lines.name != std::u16string_view(rule->rule->GetName())) {
        continue;
      }
      // The rule's state is the text's alone: what this processor held for
      // it before (from an earlier hold of the computer) goes.
      rule->thresholdTimes.Clear();
      rule->windowStart = 0;
      rule->thresholdKeys.Clear();
      rule->suppressionKeys.Clear();
      if (lines.unkeyed) {
        rule->windowStart = lines.unkeyed->first;
        Fill(rule->thresholdTimes, lines.unkeyed->second);
      }
      for (const KeyLine& key : lines.keys) {
        if (key.suppression) {
          SuppressionState& s = rule->suppressionKeys.Touch(key.key, key.seen);
          s = SuppressionState{key.firedAt, static_cast<uint32_t>(key.count), key.open != 0};
        } else {
          ThresholdState& s = rule->thresholdKeys.Touch(key.key, key.seen);
          s.windowStart = key.start;
          Fill(s.thresholdTimes, key.times);
        }
      }
    }
  }
  return true;
}

}  // namespace lp
