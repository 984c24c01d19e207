#include "Utf8Memo.h"

#include <array>
#include <string>

#include "logicprocessor/common/Utf.h"

namespace lp::filter {
namespace {

// Texts longer than this are converted each time, so the memory kept stays small.
constexpr size_t kMaxMemoLength = 16384;

struct Entry {
  std::u16string text;
  std::string utf8;
};

struct Memo {
  std::array<Entry, 4> entries;
  size_t next = 0;
  std::string scratch;  // a text too long to keep
};

thread_local Memo memo;

}  // namespace

std::string_view Utf8Of(std::u16string_view text) {
  Memo& m = memo;
  for (const Entry& entry : m.entries) {
    if (entry.text.size() == text.size() && std::u16string_view(entry.text) == text) return entry.utf8;
  }
  if (text.size() > kMaxMemoLength) {
    m.scratch.clear();
    lp::text::AppendUtf8(text, m.scratch);
    return m.scratch;
  }
  Entry& entry = m.entries[m.next];
  m.next = (m.next + 1) % m.entries.size();
  entry.text.assign(text);
  entry.utf8.clear();
  lp::text::AppendUtf8(text, entry.utf8);
  return entry.utf8;
}

}  // namespace lp::filter
