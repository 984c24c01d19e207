#include "TextConstraints.h"

#include <algorithm>
#include <deque>
#include <unordered_set>

namespace lp::tools {
namespace {

using Op = lp::filter::FilterShape::TextOp;

// Steps of the search (states reached times characters tried) and states
// kept at most: past either the answer is unknown.
constexpr size_t kMaxSteps = 500000;
constexpr size_t kMaxStates = 20000;

char16_t Fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

std::u16string FoldCopy(std::u16string_view text) {
  std::u16string folded(text);
  for (char16_t& c : folded) c = Fold(c);
  return folded;
}

bool Same(const TextTest& test, char16_t c, char16_t literal) {
  return (test.ignoreCase ? Fold(c) : c) == literal;
}

// One matcher per test. For equality and startswith: how much of the literal
// the text has matched from its start, -1 once it differs, and (equality)
// literal length + 1 once the text is longer. For contains and endswith: the
// longest prefix of the literal the text ends with, and (contains) whether
// the whole literal was seen.
struct State {
  std::vector<int> progress;
  std::vector<bool> seen;
  bool operator==(const State&) const = default;
};

struct StateHash {
  size_t operator()(const State& s) const {
    size_t h = 0;
    for (int p : s.progress) h = h * 1000003u + static_cast<size_t>(p + 2);
    for (bool b : s.seen) h = h * 31u + (b ? 1u : 0u);
    return h;
  }
};

// The failure function of `literal` (already folded when the test folds):
// fail[i] is the length of the longest proper prefix of literal[0, i] that
// is also its suffix.
std::vector<int> FailureOf(const std::u16string& literal) {
  std::vector<int> fail(literal.size(), 0);
  for (size_t i = 1, k = 0; i < literal.size(); ++i) {
    while (k > 0 && literal[i] != literal[k]) k = static_cast<size_t>(fail[k - 1]);
    if (literal[i] == literal[k]) ++k;
    fail[i] = static_cast<int>(k);
  }
  return fail;
}

// The next longest prefix of the literal that the text ends with, after it
// ended with `k` characters of it and then `c` came.
int Advance(const TextTest& test, const std::vector<int>& fail, int k, char16_t c) {
  const std::u16string& lit = test.literal;
  if (lit.empty()) return 0;
  if (k == static_cast<int>(lit.size())) k = fail[static_cast<size_t>(k - 1)];
  while (k > 0 && !Same(test, c, lit[static_cast<size_t>(k)])) k = fail[static_cast<size_t>(k - 1)];
  return Same(test, c, lit[static_cast<size_t>(k)]) ? k + 1 : 0;
}

bool Holds(const TextTest& test, int progress, bool seen) {
  const int length = static_cast<int>(test.literal.size());
  switch (test.op) {
    case Op::kEquals:
    case Op::kStartsWith: return progress == length;
    case Op::kContains: return seen;
    case Op::kEndsWith: return progress == length;
  }
  return false;
}

// False when no longer text can meet the tests from here.
bool Alive(const std::vector<TextTest>& tests, const State& s) {
  for (size_t i = 0; i < tests.size(); ++i) {
    const TextTest& t = tests[i];
    const int length = static_cast<int>(t.literal.size());
    switch (t.op) {
      case Op::kEquals:
        if (t.holds && (s.progress[i] < 0 || s.progress[i] > length)) return false;
        break;
      case Op::kStartsWith:
        if (t.holds && s.progress[i] < 0) return false;
        if (!t.holds && s.progress[i] == length) return false;
        break;
      case Op::kContains:
        if (!t.holds && s.seen[i]) return false;
        break;
      case Op::kEndsWith: break;
    }
  }
  return true;
}

State Step(const std::vector<TextTest>& tests, const std::vector<std::vector<int>>& fails, const State& s,
           char16_t c) {
  State next = s;
  for (size_t i = 0; i < tests.size(); ++i) {
    const TextTest& t = tests[i];
    const int length = static_cast<int>(t.literal.size());
    int& p = next.progress[i];
    switch (t.op) {
      case Op::kEquals:
        if (p >= 0 && p < length) {
          p = Same(t, c, t.literal[static_cast<size_t>(p)]) ? p + 1 : -1;
        } else if (p == length) {
          p = length + 1;
        }
        break;
      case Op::kStartsWith:
        if (p >= 0 && p < length) p = Same(t, c, t.literal[static_cast<size_t>(p)]) ? p + 1 : -1;
        break;
      case Op::kContains:
      case Op::kEndsWith:
        p = Advance(t, fails[i], p, c);
        if (t.op == Op::kContains && p == length) next.seen[i] = true;
        break;
    }
  }
  return next;
}

}  // namespace

bool Meets(const TextTest& test, std::u16string_view text) {
  const std::u16string value = test.ignoreCase ? FoldCopy(text) : std::u16string(text);
  const std::u16string_view lit = test.literal;
  switch (test.op) {
    case Op::kEquals: return value == lit;
    case Op::kStartsWith: return std::u16string_view(value).starts_with(lit);
    case Op::kContains: return value.find(lit) != std::u16string::npos;
    case Op::kEndsWith: return std::u16string_view(value).ends_with(lit);
  }
  return false;
}

Solvable SolveText(const std::vector<TextTest>& tests) {
  // A text that must equal a case-sensitive literal is that literal.
  for (const TextTest& t : tests) {
    if (t.op == Op::kEquals && t.holds && !t.ignoreCase) {
      for (const TextTest& other : tests) {
        if (Meets(other, t.literal) != other.holds) return Solvable::kNo;
      }
      return Solvable::kYes;
    }
  }
  // The same test required to hold and to fail.
  for (size_t i = 0; i < tests.size(); ++i) {
    for (size_t j = i + 1; j < tests.size(); ++j) {
      const TextTest& a = tests[i];
      const TextTest& b = tests[j];
      if (a.op == b.op && a.ignoreCase == b.ignoreCase && a.literal == b.literal && a.holds != b.holds) {
        return Solvable::kNo;
      }
    }
  }
  // Most sets of tests are met by a text made of their own literals: try a
  // few before the search.
  std::u16string starts, middle, ends;
  for (const TextTest& t : tests) {
    if (!t.holds) continue;
    if (t.op == Op::kStartsWith && t.literal.size() > starts.size()) starts = t.literal;
    if (t.op == Op::kContains) middle += t.literal + u'\uE000';
    if (t.op == Op::kEndsWith && t.literal.size() > ends.size()) ends = t.literal;
  }
  std::vector<std::u16string> candidates{u"", starts + u'\uE000' + middle + ends, starts + middle + ends};
  for (const TextTest& t : tests) candidates.push_back(t.literal);
  for (const std::u16string& candidate : candidates) {
    if (std::all_of(tests.begin(), tests.end(), [&](const TextTest& t) { return Meets(t, candidate) == t.holds; })) {
      return Solvable::kYes;
    }
  }
  std::vector<std::vector<int>> fails;
  for (const TextTest& t : tests) fails.push_back(FailureOf(t.literal));
  std::u16string alphabet;
  for (const TextTest& t : tests) {
    for (char16_t c : t.literal) {
      alphabet.push_back(c);
      if (c >= u'a' && c <= u'z') alphabet.push_back(static_cast<char16_t>(c - 32));
      if (c >= u'A' && c <= u'Z') alphabet.push_back(static_cast<char16_t>(c + 32));
    }
  }
  char16_t other = u'\uE000';
  while (alphabet.find(other) != std::u16string::npos) ++other;
  alphabet.push_back(other);
  std::sort(alphabet.begin(), alphabet.end());
  alphabet.erase(std::unique(alphabet.begin(), alphabet.end()), alphabet.end());

  State start{std::vector<int>(tests.size(), 0), std::vector<bool>(tests.size(), false)};
  for (size_t i = 0; i < tests.size(); ++i) start.seen[i] = tests[i].op == Op::kContains && tests[i].literal.empty();
  std::unordered_set<State, StateHash> visited{start};
  std::deque<State> queue{start};
  size_t steps = 0;
  while (!queue.empty()) {
    State s = std::move(queue.front());
    queue.pop_front();
    bool accepted = true;
    for (size_t i = 0; i < tests.size() && accepted; ++i) {
      accepted = Holds(tests[i], s.progress[i], s.seen[i]) == tests[i].holds;
    }
    if (accepted) return Solvable::kYes;
    for (char16_t c : alphabet) {
      if (++steps > kMaxSteps) return Solvable::kUnknown;
      State next = Step(tests, fails, s, c);
      if (!Alive(tests, next) || visited.contains(next)) continue;
      if (visited.size() >= kMaxStates) return Solvable::kUnknown;
      visited.insert(next);
      queue.push_back(std::move(next));
    }
  }
  return Solvable::kNo;
}

}  // namespace lp::tools
