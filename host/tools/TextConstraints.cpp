#include "TextConstraints.h"

#include <algorithm>
#include <deque>
#include <unordered_set>

namespace lp::tools {
namespace {

using Op = lp::filter::FilterShape::TextOp;

// Steps of the search (states reached times characters tried) at most.
constexpr size_t kMaxSteps = 2000000;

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

// The next longest prefix of `literal` that the text ends with, after it
// ended with `k` characters of it and then `c` came.
int Advance(const TextTest& test, int k, char16_t c) {
  const std::u16string& lit = test.literal;
  const int length = static_cast<int>(lit.size());
  for (int next = std::min(k + 1, length); next > 0; --next) {
    // Does lit[0, next) equal the last `next` characters of lit[0, k) + c?
    if (!Same(test, c, lit[static_cast<size_t>(next - 1)])) continue;
    bool match = true;
    for (int i = 0; i + 1 < next && match; ++i) {
      const int from = k - (next - 1) + i;
      match = from >= 0 && Same(test, lit[static_cast<size_t>(from)], lit[static_cast<size_t>(i)]);
    }
    if (match) return next;
  }
  return 0;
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

State Step(const std::vector<TextTest>& tests, const State& s, char16_t c) {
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
        p = Advance(t, p, c);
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
      State next = Step(tests, s, c);
      if (!Alive(tests, next) || visited.contains(next)) continue;
      visited.insert(next);
      queue.push_back(std::move(next));
    }
  }
  return Solvable::kNo;
}

}  // namespace lp::tools
