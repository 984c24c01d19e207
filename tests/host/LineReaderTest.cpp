/*
 * Checks how the line reader splits a byte stream into lines: line endings, a byte order mark, NUL
 * bytes, and lines above the length limit. Each input is written to a pipe by a second thread in
 * chunks of a chosen size while the test reads the other end. The lines and their cut marks must
 * not depend on where the chunks fall.
 */
#include "parse/LineReader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace lp::host {
namespace {

struct Piece {
  std::string text;
  bool cut;
  bool operator==(const Piece&) const = default;
};

// GoogleTest finds this by its name and argument type and uses it to show pieces in failure
// messages.
void PrintTo(const Piece& p, std::ostream* os) { *os << '"' << p.text << '"' << (p.cut ? " (cut)" : ""); }

// Feeds `input` through a pipe, `chunk` bytes per write, and collects the lines.
std::vector<Piece> ReadAll(const std::string& input, size_t maxLine, size_t chunk = 1 << 16) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // A pipe holds a limited amount, so writing a large input before reading would block for good.
  // The writer therefore runs beside the reader.
  std::thread writer([&] {
    for (size_t pos = 0; pos < input.size(); pos += chunk) {
      size_t n = std::min(chunk, input.size() - pos);
      size_t done = 0;
      while (done < n) {
        // write may take fewer bytes than asked, so the rest is offered again.
        ssize_t w = write(fds[1], input.data() + pos + done, n - done);
        if (w <= 0) break;
        done += static_cast<size_t>(w);
      }
    }
    // Closing the write end is what gives the reader its end of file; without it the last Next
    // would wait forever.
    close(fds[1]);
  });
  LineReader reader(fds[0], maxLine);
  std::vector<Piece> out;
  std::string_view line;
  while (reader.Next(line)) out.push_back({std::string(line), reader.LastLineCut()});
  writer.join();
  // Counts the bytes as written, including line endings and a byte order mark that are missing
  // from the lines.
  EXPECT_EQ(reader.BytesRead(), input.size());
  EXPECT_EQ(reader.Error(), 0);
  // Closed after the writer has ended, since writing to a pipe with no reader raises SIGPIPE.
  close(fds[0]);
  return out;
}

// With a limit of 5, "0123456789ab" comes as "01234", "56789" and "ab", and the final short piece
// is marked cut as well. "01234" alone is not, so a line that just reaches the limit counts as
// whole.
TEST(LineReader, SplitsLinesAsWritten) {
  const struct {
    const char* name;
    std::string input;
    std::vector<Piece> lines;
    size_t maxLine = 100;
  } cases[] = {
      {"LF", "a\nb\n", {{"a", false}, {"b", false}}},
      {"CRLF and no final newline", "a\r\nb\r\nc", {{"a", false}, {"b", false}, {"c", false}}},
      {"CR at the very end", "a\r", {{"a", false}}},
      {"blank lines kept", "\n\r\nx\n\n", {{"", false}, {"", false}, {"x", false}, {"", false}}},
      {"byte order mark at the start only", "\xEF\xBB\xBF#Fields: a\n\xEF\xBB\xBFx\n",
       {{"#Fields: a", false}, {"\xEF\xBB\xBFx", false}}},
      {"a lone CR inside a line stays", "a\rb\n", {{"a\rb", false}}},
      {"NUL bytes stay", std::string("a\0b\n", 4), {{std::string("a\0b", 3), false}}},
      {"empty stream", "", {}},
      {"line over the limit comes in pieces", "0123456789ab\nxy\n",
       {{"01234", true}, {"56789", true}, {"ab", true}, {"xy", false}}, 5},
      {"line of exactly the limit", "01234\n", {{"01234", false}}, 5},
      {"unterminated line over the limit", "0123456", {{"01234", true}, {"56", true}}, 5},
  };
  for (const auto& c : cases) {
    // Single bytes separate CR from LF and split the byte order mark; the largest chunk holds each
    // input whole.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{1} << 16}) {
      EXPECT_EQ(ReadAll(c.input, c.maxLine, chunk), c.lines)
          << c.name << ", written " << chunk << " bytes at a time";
    }
  }
}

TEST(LineReader, LongLinesAcrossManyReads) {
  std::string big(3u << 20, 'x');
  std::string input = "first\n" + big + "\nlast";
  // The input is just over 3 MiB, so it takes 32 writes, and the long line must still fit the
  // default limit uncut.
  auto lines = ReadAll(input, LineReader::kDefaultMaxLine, 100000);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "first");
  EXPECT_EQ(lines[1].text.size(), big.size());
  EXPECT_FALSE(lines[1].cut);
  EXPECT_EQ(lines[2].text, "last");
}

}  // namespace
}  // namespace lp::host
