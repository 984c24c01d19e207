/*
 * Turns an EmailText into one string ready to send, headers first, then a blank line and the
 * encoded body. Header values taken from the EmailText go through OneLine, directly or inside
 * EncodeHeader, and this step is what keeps their line breaks out of the headers. The body takes
 * one of two paths: HTML is base64 in wrapped lines, plain text is quoted-printable after its line
 * ends are unified. The functions share no changing state and return new strings.
 */
#include "delivery/Mime.h"

#include <ctime>

namespace lp::host::delivery {
namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Control characters (line breaks included) become spaces: a header is one line.
std::string OneLine(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    // The cast matters where char is signed: bytes of UTF-8 from 0x80 up would be negative there,
    // fall below 0x20 and be turned into spaces. Each control character is replaced one for one,
    // so CRLF gives two spaces.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return line;
}

// Length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
size_t SequenceLength(unsigned char lead) {
  // Tested from the highest range down. 0xE2, which opens the euro sign, gives 3; a continuation
  // byte such as 0xA9 gives 1. Whether the following bytes exist is not checked, so the caller
  // must allow for a cut sequence.
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Wraps base64 output in lines of 76 characters.
std::string Wrapped(const std::string& encoded) {
  std::string out;
  // The last, shorter line gets its CRLF too: 100 characters give lines of 76 and 24. Empty input
  // gives no line.
  for (size_t i = 0; i < encoded.size(); i += 76) {
    out += encoded.substr(i, 76);
    out += "\r\n";
  }
  return out;
}

// Line ends of the body as CRLF, whatever they were.
std::string CrlfLines(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      // Skips the '\n' of a pair so that it makes one break, not two. Afterwards each '\r' in the
      // result is followed by '\n', which QuotedPrintable relies on when it looks for line ends.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else if (text[i] == '\n') {
      out += "\r\n";
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::string Base64(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as `i + 2 < size` because `size - 2` would wrap around for input shorter than two
  // bytes.
  for (; i + 2 < data.size(); i += 3) {
    const uint32_t n = (static_cast<unsigned char>(data[i]) << 16) |
                       (static_cast<unsigned char>(data[i + 1]) << 8) | static_cast<unsigned char>(data[i + 2]);
    out += kBase64[(n >> 18) & 63];
    out += kBase64[(n >> 12) & 63];
    out += kBase64[(n >> 6) & 63];
    out += kBase64[n & 63];
  }
  // One or two bytes are left; missing bits are zero and '=' fills the group to four. The single
  // byte 'A' (0x41) gives the indexes 16 and 16, so "QQ==".
  if (i < data.size()) {
    uint32_t n = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) n |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kBase64[(n >> 18) & 63];
    out += kBase64[(n >> 12) & 63];
    out += i + 1 < data.size() ? kBase64[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string QuotedPrintable(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  const std::string lines = CrlfLines(text);
  std::string out;
  size_t lineLength = 0;
  auto put = [&](std::string_view piece) {
    // Escapes arrive as one piece of three characters and are never split. At length 72 an escape
    // still fits, making 75; at 73 the soft break comes first.
    if (lineLength + piece.size() > 75) {  // room for the soft break's '='
      out += "=\r\n";
      lineLength = 0;
    }
    out += piece;
    lineLength += piece.size();
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(lines[i]);
    if (c == '\r' && i + 1 < lines.size() && lines[i + 1] == '\n') {
      out += "\r\n";
      lineLength = 0;
      ++i;
      continue;
    }
    // End of text counts as a line end as well, so "a " becomes "a=20" there too.
    const bool lineEnds = i + 1 == lines.size() || lines[i + 1] == '\r';
    // Spaces and tabs before a line end would be lost: encoded there.
    const bool plain = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !lineEnds);
    // A '.' opening a line is written encoded, so no relay reads it as the end.
    if (plain && !(c == '.' && lineLength == 0)) {
      const char one = static_cast<char>(c);
      put(std::string_view(&one, 1));
    } else {
      // Works byte by byte: an e with acute accent becomes =C3=A9. A soft break may fall between
      // the two, which decoding joins again.
      const char encoded[3] = {'=', kHex[c >> 4], kHex[c & 15]};
      put(std::string_view(encoded, 3));
    }
  }
  return out;
}

std::string EncodeHeader(std::string_view text) {
  const std::string line = OneLine(text);
  // Encoding is needed for a long line, for a byte outside ASCII, or for "=?" in the text, which a
  // mail reader could otherwise take for an encoded word. "Büro" becomes "=?UTF-8?B?QsO8cm8=?=".
  bool plain = line.size() <= 900;
  for (char c : line) plain = plain && static_cast<unsigned char>(c) < 0x80;
  if (plain && line.find("=?") == std::string::npos) return line;
  // Encoded words of at most 75 characters, each holding whole characters
  // (45 bytes of UTF-8 give 60 of base64), folded onto continuation lines.
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    size_t end = i;
    while (end < line.size()) {
      const size_t next = end + SequenceLength(static_cast<unsigned char>(line[end]));
      // After 44 ASCII bytes a two-byte character would make 46, so it opens the next word whole.
      // If the text ends inside a sequence, `end` passes the size; substr then stops at the end of
      // the text and the loop finishes.
      if (next - i > 45) break;
      end = next;
    }
    if (end == i) end = std::min(line.size(), i + 1);
    // The space after the break marks a continuation line. Readers drop white space between
    // neighbouring encoded words, so the text joins up without a gap.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + Base64(std::string_view(line).substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

std::string Rfc5322Date() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  // Fixed English names, since those of strftime would follow the locale of the process.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[utc.tm_wday], utc.tm_mday,
                kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

std::string BuildEmail(const EmailText& e) {
  std::string m;
  m += "Date: " + Rfc5322Date() + "\r\n";
  m += "From: <" + OneLine(e.from) + ">\r\n";
  m += "To: <" + OneLine(e.to) + ">\r\n";
  m += "Subject: " + EncodeHeader(e.subject) + "\r\n";
  m += "Message-ID: <" + OneLine(e.messageId) + ">\r\n";
  m += "MIME-Version: 1.0\r\n";
  if (!e.rule.empty()) m += "X-LogicProcessor-Rule: " + EncodeHeader(e.rule) + "\r\n";
  if (!e.eventId.empty()) m += "X-LogicProcessor-Event: " + EncodeHeader(e.eventId) + "\r\n";
  if (e.html) {
    // The empty line at the end closes the headers, so a new header has to be added above this
    // branch.
    m += "Content-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    m += Wrapped(Base64(e.body));
  } else {
    m += "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
    m += QuotedPrintable(e.body);
    // Quoted-printable text does not end its last line itself, while Wrapped does, so only this
    // branch adds CRLF.
    m += "\r\n";
  }
  return m;
}

}  // namespace lp::host::delivery
