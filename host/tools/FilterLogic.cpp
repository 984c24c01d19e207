#include "FilterLogic.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "TextConstraints.h"

namespace lp::tools {
namespace {

using Shape = lp::filter::FilterShape;
using Kind = Shape::Kind;

// Conjunctions tried at most: `and` of `or`s multiplies them.
constexpr int kMaxConjunctions = 2000;
// Nested choices followed at most (the search recurses once per choice).
constexpr int kMaxBranchDepth = 256;

struct Literal {
  const Shape* test;
  bool holds;
};

// The numbers a field may have, as closed ranges, and whether it may have none.
struct NumberSet {
  static constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  static constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  std::vector<std::pair<int64_t, int64_t>> ranges;
  bool none = true;

  NumberSet() { ranges.emplace_back(kMin, kMax); }  // every number, and none

  static NumberSet Of(Shape::NumberOp op, int64_t n, bool holds) {
    NumberSet s;
    s.none = false;
    s.ranges.clear();
    switch (op) {
      case Shape::NumberOp::kEqual:
      case Shape::NumberOp::kNotEqual: s.ranges.emplace_back(n, n); break;
      case Shape::NumberOp::kLess:
        if (n != kMin) s.ranges.emplace_back(kMin, n - 1);
        break;
      case Shape::NumberOp::kLessEqual: s.ranges.emplace_back(kMin, n); break;
      case Shape::NumberOp::kGreater:
        if (n != kMax) s.ranges.emplace_back(n + 1, kMax);
        break;
      case Shape::NumberOp::kGreaterEqual: s.ranges.emplace_back(n, kMax); break;
    }
    // != is the negation of == (a field without a number passes it).
    if ((op == Shape::NumberOp::kNotEqual) == holds) s = s.Complement();
    return s;
  }

  NumberSet Complement() const {
    NumberSet c;
    c.ranges.clear();
    c.none = !none;
    int64_t from = kMin;
    bool open = true;  // `from` is still reachable
    for (const auto& [lo, hi] : ranges) {
      if (open && lo > from) c.ranges.emplace_back(from, lo - 1);
      if (hi == kMax) {
        open = false;
      } else {
        from = hi + 1;
      }
    }
    if (open) c.ranges.emplace_back(from, kMax);
    return c;
  }

  void Intersect(const NumberSet& other) {
    std::vector<std::pair<int64_t, int64_t>> result;
    for (const auto& a : ranges) {
      for (const auto& b : other.ranges) {
        const int64_t lo = std::max(a.first, b.first), hi = std::min(a.second, b.second);
        if (lo <= hi) result.emplace_back(lo, hi);
      }
    }
    std::sort(result.begin(), result.end());
    ranges = std::move(result);
    none = none && other.none;
  }

  bool Empty() const { return ranges.empty() && !none; }
};

struct FieldTests {
  bool mustExist = false, mustBeMissing = false;
  std::vector<TextTest> texts;
  bool hasNumbers = false;
  NumberSet numbers;
};

enum class Verdict { kNo, kYes, kMaybe };

// Whether one conjunction of tests can hold for some row.
Verdict Judge(const std::vector<Literal>& literals) {
  std::map<std::u16string, FieldTests> fields;
  std::map<std::u16string, std::set<bool>> opaque;  // by key
  bool exact = true;
  for (const Literal& l : literals) {
    const Shape& t = *l.test;
    if (t.kind == Kind::kOpaque) {
      exact = false;
      if (!t.key.empty()) {
        opaque[t.key].insert(l.holds);
        if (opaque[t.key].size() == 2) return Verdict::kNo;
      }
      continue;
    }
    FieldTests& f = fields[t.field];
    if (t.kind == Kind::kExists) {
      (l.holds ? f.mustExist : f.mustBeMissing) = true;
    } else if (t.kind == Kind::kText) {
      f.texts.push_back({t.textOp, t.ignoreCase, t.literal, l.holds});
    } else if (t.kind == Kind::kNumber) {
      f.hasNumbers = true;
      f.numbers.Intersect(NumberSet::Of(t.numberOp, t.number, l.holds));
    }
  }
  for (const auto& [name, f] : fields) {
    if (f.mustExist && f.mustBeMissing) return Verdict::kNo;
    if (f.mustBeMissing) {
      // A missing field reads as "" and has no number.
      for (const TextTest& t : f.texts) {
        if (Meets(t, u"") != t.holds) return Verdict::kNo;
      }
      if (f.hasNumbers && !f.numbers.none) return Verdict::kNo;
      continue;
    }
    if (f.hasNumbers && f.numbers.Empty()) return Verdict::kNo;
    const Solvable text = f.texts.empty() ? Solvable::kYes : SolveText(f.texts);
    if (text == Solvable::kNo) return Verdict::kNo;
    // Texts and numbers of one field are judged apart: both possible does not
    // make them possible together.
    if (text == Solvable::kUnknown || (f.hasNumbers && !f.texts.empty())) exact = false;
  }
  return exact ? Verdict::kYes : Verdict::kMaybe;
}

class Search {
 public:
  // kYes as soon as one conjunction surely holds.
  Verdict Run(std::vector<Literal> pending) {
    std::vector<Literal> literals;
    Walk(std::move(pending), literals);
    if (found) return Verdict::kYes;
    return maybe || exhausted ? Verdict::kMaybe : Verdict::kNo;
  }

 private:
  void Walk(std::vector<Literal> pending, std::vector<Literal>& literals, int depth = 0) {
    if (found || exhausted) return;
    if (depth > kMaxBranchDepth) {  // an `and` of that many `or`s: give up rather than recurse on
      exhausted = true;
      return;
    }
    while (!pending.empty()) {
      const Literal next = pending.back();
      pending.pop_back();
      const Shape& s = *next.test;
      switch (s.kind) {
        case Kind::kTrue:
        case Kind::kFalse:
          if ((s.kind == Kind::kTrue) != next.holds) return;  // this conjunction cannot hold
          continue;
        case Kind::kNot: pending.push_back({&s.operands[0], !next.holds}); continue;
        case Kind::kAnd:
        case Kind::kOr:
          if ((s.kind == Kind::kAnd) == next.holds) {
            for (const Shape& o : s.operands) pending.push_back({&o, next.holds});
            continue;
          }
          for (const Shape& o : s.operands) {
            std::vector<Literal> branch = pending;
            branch.push_back({&o, next.holds});
            const size_t mark = literals.size();
            Walk(std::move(branch), literals, depth + 1);
            literals.resize(mark);
            if (found || exhausted) return;
          }
          return;
        default: literals.push_back(next); continue;
      }
    }
    if (++conjunctions > kMaxConjunctions) {
      exhausted = true;
      return;
    }
    const Verdict v = Judge(literals);
    if (v == Verdict::kYes) found = true;
    if (v == Verdict::kMaybe) maybe = true;
  }

  int conjunctions = 0;
  bool found = false, maybe = false, exhausted = false;
};

Answer ToAnswer(Verdict v) {
  return v == Verdict::kYes ? Answer::kYes : v == Verdict::kNo ? Answer::kNo : Answer::kCannotTell;
}

}  // namespace

Answer CanPass(const Shape& filter) { return ToAnswer(Search().Run({{&filter, true}})); }

Answer Covers(const Shape& earlier, const Shape& later) {
  // Every row of `later` passes `earlier` when no row passes `later` and fails `earlier`.
  const Verdict v = Search().Run({{&later, true}, {&earlier, false}});
  return v == Verdict::kNo ? Answer::kYes : v == Verdict::kYes ? Answer::kNo : Answer::kCannotTell;
}

}  // namespace lp::tools
