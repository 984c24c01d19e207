// The least the host's job costs on one core: the loop `process` would be
// if it did nothing but its work. It reads a syslog file (RFC 3164 lines, as
// bench/host/generate-syslog.py writes them) into memory, splits it into
// lines and each line into its fields, makes the UTF-16 copies of the texts
// the rules read, and tries the twenty rules of bench/host/rules-20.yaml in
// order (the first whose filter passes takes the row; a regular expression
// runs with RE2 on the UTF-8 text; thresholds per computer and rule, in a
// window of the rule's seconds; the weekly window mon-fri 08-18).
//
//   lp_floor_loop FILE [PASSES]
//
// Prints lines per second (best of PASSES, default 3, CPU time of the loop;
// the file is read before the clock starts) and what the rules found.
#include <re2/re2.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

struct Fields {
  int severity = -1;
  int64_t seconds = 0;  // of the event, from the year's start
  int weekday = 0;      // 0 Monday
  int hour = 0;
  std::string_view host, program, message;
  std::u16string host16, program16, message16;
};

// UTF-16 copy: ASCII by hand, the rest as UTF-8 sequences (the corpus is ASCII).
void ToUtf16(std::string_view in, std::u16string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out.push_back(c);
    } else if ((c & 0xE0) == 0xC0 && i + 1 < in.size()) {
      out.push_back(static_cast<char16_t>(((c & 0x1F) << 6) | (in[++i] & 0x3F)));
    } else if ((c & 0xF0) == 0xE0 && i + 2 < in.size()) {
      out.push_back(static_cast<char16_t>(((c & 0x0F) << 12) | ((in[i + 1] & 0x3F) << 6) | (in[i + 2] & 0x3F)));
      i += 2;
    } else {
      out.push_back(u'\uFFFD');
    }
  }
}

constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";

// "<PRI>Mmm dd hh:mm:ss host tag[pid]: message"; false when it is not.
bool Split(std::string_view line, Fields& f) {
  if (line.size() < 20 || line[0] != '<') return false;
  size_t i = 1;
  int pri = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') pri = pri * 10 + (line[i++] - '0');
  if (i >= line.size() || line[i] != '>' || line.size() < i + 17) return false;
  f.severity = pri % 8;
  const std::string_view stamp = line.substr(i + 1, 15);
  const size_t month = kMonths.find(stamp.substr(0, 3)) / 3;
  const int day = (stamp[4] == ' ' ? 0 : stamp[4] - '0') * 10 + (stamp[5] - '0');
  f.hour = (stamp[7] - '0') * 10 + (stamp[8] - '0');
  const int minute = (stamp[10] - '0') * 10 + (stamp[11] - '0');
  const int second = (stamp[13] - '0') * 10 + (stamp[14] - '0');
  static constexpr int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const int yearDay = kDaysBefore[month % 12] + day - 1;
  f.weekday = (yearDay + 3) % 7;  // 2026 began on a Thursday
  f.seconds = ((yearDay * 24 + f.hour) * 60 + minute) * 60 + second;
  std::string_view rest = line.substr(i + 17);
  const size_t hostEnd = rest.find(' ');
  if (hostEnd == std::string_view::npos) return false;
  f.host = rest.substr(0, hostEnd);
  rest.remove_prefix(hostEnd + 1);
  const size_t colon = rest.find(": ");
  const std::string_view tag = rest.substr(0, colon == std::string_view::npos ? 0 : colon);
  f.program = tag.substr(0, tag.find('['));
  f.message = colon == std::string_view::npos ? rest : rest.substr(colon + 2);
  ToUtf16(f.host, f.host16);
  ToUtf16(f.program, f.program16);
  ToUtf16(f.message, f.message16);
  return true;
}

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

bool Contains(const std::u16string& text, std::u16string_view what) {
  return std::u16string_view(text).find(what) != std::u16string_view::npos;
}
bool IContains(const std::u16string& text, std::u16string_view what) {  // `what` in lower case
  return std::search(text.begin(), text.end(), what.begin(), what.end(),
                     [](char16_t a, char16_t b) { return Lower(a) == b; }) != text.end();
}
bool IStartsWith(const std::u16string& text, std::u16string_view what) {
  return text.size() >= what.size() && std::equal(what.begin(), what.end(), text.begin(),
                                                  [](char16_t w, char16_t t) { return Lower(t) == w; });
}
bool StartsWith(const std::u16string& text, std::u16string_view what) {
  return std::u16string_view(text).substr(0, what.size()) == what;
}
bool Equals(const std::u16string& text, std::u16string_view what) { return text == what; }
bool IEquals(const std::u16string& text, std::u16string_view what) {
  return text.size() == what.size() && IStartsWith(text, what);
}

struct Regexes {
  RE2 invalidUser{R"(Invalid user \S+ from \d+\.\d+\.\d+\.\d+)"};
  RE2 ioError{"(?i)i/o error|medium error"};
  RE2 relay{R"(relay=\S+, .*status=deferred)"};
  RE2 http5xx{R"(HTTP/1\.1. 5\d\d \d+)"};
};

enum class Window { Any, In, Outside };

struct Rule {
  int count = 0;  // threshold: this many within `interval` seconds; 0: none
  int interval = 0;
  Window window = Window::Any;
};

// The twenty rules, in order.
constexpr std::array<Rule, 20> kRules{{{5, 120, Window::Any}, {3, 60, Window::Any}, {10, 300, Window::Outside},
                                       {}, {}, {}, {3, 600, Window::Any}, {20, 60, Window::In}, {}, {}, {}, {},
                                       {50, 600, Window::Any}, {}, {}, {}, {}, {}, {}, {}}};

bool Passes(size_t rule, const Fields& f, const Regexes& re) {
  const bool sshd = IStartsWith(f.program16, u"sshd");
  const bool kernel = Equals(f.program16, u"kernel");
  const bool postfix = StartsWith(f.program16, u"postfix/");
  const bool nginx = Equals(f.program16, u"nginx");
  switch (rule) {
    case 0: return sshd && Contains(f.message16, u"Failed password");
    case 1: return sshd && RE2::PartialMatch(f.message, re.invalidUser);
    case 2: return sshd && Contains(f.message16, u"authentication failure");
    case 3: return Equals(f.program16, u"sudo") && Contains(f.message16, u"authentication failure");
    case 4: return Equals(f.program16, u"sudo") && Contains(f.message16, u"NOT in sudoers");
    case 5: return Equals(f.program16, u"su") && Contains(f.message16, u"FAILED SU");
    case 6: return kernel && RE2::PartialMatch(f.message, re.ioError);
    case 7: return kernel && Contains(f.message16, u"martian source");
    case 8: return kernel && f.severity <= 3;
    case 9: return IContains(f.message16, u"read-only file system");
    case 10:
      return (IEquals(f.program16, u"cron") || IEquals(f.program16, u"crond") || IEquals(f.program16, u"anacron")) &&
             (IContains(f.message16, u"error") || IContains(f.message16, u"failed"));
    case 11: return postfix && Contains(f.message16, u"reject:");
    case 12: return postfix && RE2::PartialMatch(f.message, re.relay);
    case 13: return nginx && RE2::PartialMatch(f.message, re.http5xx);
    case 14: return nginx && Contains(f.message16, u"GET /admin");
    case 15: return StartsWith(f.program16, u"systemd") && Contains(f.message16, u"Failed with result");
    case 16: return Contains(f.message16, u"Out of memory: Killed process");
    case 17: return kernel && Contains(f.message16, u"segfault at");
    case 18: return sshd && StartsWith(f.message16, u"Accepted publickey for root ");
    default: return f.severity <= 3;
  }
}

struct Found {
  uint64_t lines = 0, rows = 0, matched = 0, fired = 0;
};

// One pass over `text`.
Found Pass(std::string_view text, const Regexes& re) {
  Found found;
  // Per computer: the times of the matches each thresholded rule counts.
  std::unordered_map<std::u16string, std::array<std::deque<int64_t>, kRules.size()>> windows;
  Fields f;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    ++found.lines;
    if (!Split(line, f)) continue;
    ++found.rows;
    const bool inWindow = f.weekday < 5 && f.hour >= 8 && f.hour < 18;
    for (size_t r = 0; r < kRules.size(); ++r) {
      const Rule& rule = kRules[r];
      if ((rule.window == Window::In && !inWindow) || (rule.window == Window::Outside && inWindow)) continue;
      if (!Passes(r, f, re)) continue;
      ++found.matched;
      if (rule.count == 0) {
        ++found.fired;
      } else {
        std::deque<int64_t>& times = windows[f.host16][r];
        times.push_back(f.seconds);
        while (times.front() <= f.seconds - rule.interval) times.pop_front();
        if (static_cast<int>(times.size()) >= rule.count) {
          ++found.fired;
          times.clear();
        }
      }
      break;
    }
  }
  return found;
}

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: lp_floor_loop FILE [PASSES]\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  if (!in && text.empty()) {
    std::cerr << "lp_floor_loop: cannot read " << argv[1] << "\n";
    return 1;
  }
  const int passes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const Regexes re;
  double best = 1e300;
  Found found;
  for (int p = 0; p < passes; ++p) {
    const double start = CpuSeconds();
    found = Pass(text, re);
    best = std::min(best, CpuSeconds() - start);
  }
  std::printf("lines: %llu, rows: %llu, matched: %llu, alerts: %llu\n", static_cast<unsigned long long>(found.lines),
              static_cast<unsigned long long>(found.rows), static_cast<unsigned long long>(found.matched),
              static_cast<unsigned long long>(found.fired));
  std::printf("best of %d: %.3f s CPU, %.0f lines per second on one core\n", passes, best,
              static_cast<double>(found.lines) / best);
  return 0;
}
