/*
 * Checks how a byte stream is cut into syslog frames, how trailers are taken off a single
 * datagram, and how alerts are counted in XML text. The stream cases go through one helper that
 * feeds the framer in steps of a chosen size and then finishes it, so the same frames are expected
 * however the bytes arrive. The other two tests call their functions directly.
 */
#include "net/Framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Summary.h"

namespace lp::host {
namespace {

std::vector<std::string> Frames(const std::string& stream, size_t maxFrame, size_t step) {
  StreamFramer framer(maxFrame);
  std::vector<std::string> out;
  auto collect = [&](std::string_view f) { out.emplace_back(f); };
  for (size_t pos = 0; pos < stream.size(); pos += step) framer.Feed(std::string_view(stream).substr(pos, step), collect);
  // Finish has to follow the last Feed, as it delivers what is still pending: "last" from
  // "a\nlast", or "abc" from "10 abc", where seven of the ten counted bytes never came.
  framer.Finish(collect);
  return out;
}

// The framing is chosen anew for each frame. In "3 abcdef\n" the count 3 takes "abc"; "def" does
// not start with a count, so it runs to the LF.
TEST(StreamFramer, OctetCountingAndLineFramingPerFrame) {
  const struct {
    const char* name;
    std::string stream;
    std::vector<std::string> frames;
    // Rows that leave this out get 1024, more than any of their streams, so nothing is cut.
    size_t maxFrame = 1024;
  } cases[] = {
      {"counted", "5 hello6 world!", {"hello", "world!"}},
      {"counted frame holding an LF", "11 hello\nworld", {"hello\nworld"}},
      {"LF and CRLF", "a\nb\r\n", {"a", "b"}},
      {"blank lines are frames too", "a\n\nb\n", {"a", "", "b"}},
      {"mixed on one connection", "3 abcdef\n", {"abc", "def"}},
      {"a line starting with digits is no count", "2023-11-14T00:20:42Z h a - - - x\n",
       {"2023-11-14T00:20:42Z h a - - - x"}},
      {"eleven digits are no count", "12345678901 x\n", {"12345678901 x"}},
      {"unterminated last line", "a\nlast", {"a", "last"}},
      {"short counted frame at the end", "10 abc", {"abc"}},
      {"long line in pieces", "abcdefghij\nk\n", {"abcd", "efgh", "ij", "k"}, 4},
      {"long counted frame in pieces", "10 abcdefghijk\n", {"abcd", "efgh", "ij", "k"}, 4},
  };
  for (const auto& c : cases) {
    // Steps of 1 and 2 split counts and CRLF pairs between feeds; 1000 exceeds every stream here
    // and gives it in one piece.
    for (size_t step : {size_t{1}, size_t{2}, size_t{1000}}) {
      EXPECT_EQ(Frames(c.stream, c.maxFrame, step), c.frames) << c.name << ", " << step << " bytes at a time";
    }
  }
}

TEST(StreamFramer, LineTricklingInByteByByteIsSearchedOnce) {
  // Searching the whole pending line again for every byte would take hours here.
  std::string line(1u << 20, 'x');
  line += '\n';
  // The limit is twice the length of the line, so the line must come out whole and not in pieces.
  std::vector<std::string> frames = Frames(line, 2u << 20, 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].size(), 1u << 20);
}

TEST(DatagramMessage, TrailersSomeSendersAddAreRemoved) {
  EXPECT_EQ(DatagramMessage("<13>x\n"), "<13>x");
  EXPECT_EQ(DatagramMessage("<13>x\r\n"), "<13>x");
  // The explicit length 6 keeps the NUL in the view; built from the bare literal, it would end
  // before it.
  EXPECT_EQ(DatagramMessage(std::string_view("<13>x\0", 6)), "<13>x");
  EXPECT_EQ(DatagramMessage("<13>a\nb"), "<13>a\nb");
}

// The first body quotes an alert tag of type "sms" inside CDATA, which must not count. The second
// holds "]]>" split over two CDATA sections, so the scan has to resume correctly after the first
// one closes.
TEST(CountAlerts, CountsElementsByTypeAndSkipsCdata) {
  std::map<std::string, uint64_t> types;
  CountAlerts(
      "<alert type=\"email\"><message_subject><![CDATA[x]]></message_subject><body><![CDATA[quoted: <alert "
      "type=\"sms\">]]></body><users></users><groups></groups></alert>"
      "<alert type=\"network\"><body><![CDATA[a]]]]><![CDATA[>b]]></body><users>u</users><groups></groups></alert>",
      types);
  EXPECT_EQ(types, (std::map<std::string, uint64_t>{{"email", 1}, {"network", 1}}));
  // Counts are added to the map passed in: empty input leaves the two earlier types in place.
  CountAlerts("", types);
  EXPECT_EQ(types.size(), 2u);
}

}  // namespace
}  // namespace lp::host
