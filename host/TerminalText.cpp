/*
 * Turns control characters into visible escapes, either over a whole string or byte by byte inside
 * a stream buffer. Both ways share the same byte test and escape writers. The stream has to carry
 * a C2 byte from one call to the next, since only the following byte shows whether a C1 control
 * began.
 */
#include "TerminalText.h"

#include <cstdio>

namespace lp::host {

namespace {

bool IsC0OrDel(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F; }

std::string Escape(unsigned char c) {
  char text[8];
  std::snprintf(text, sizeof text, "\\x%02X", c);
  return text;
}

std::string EscapeC1(unsigned char second) {
  char text[8];
  std::snprintf(text, sizeof text, "\\u%04X", static_cast<unsigned>(second));  // C2 80-9F is U+0080-U+009F
  return text;
}

}  // namespace

std::string TerminalText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (IsC0OrDel(c)) {
      out += Escape(c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // The increment consumes the second byte, so the pair gives one escape.
      out += EscapeC1(static_cast<unsigned char>(text[++i]));
    } else {
      out += text[i];
    }
  }
  return out;
}

TerminalSafeBuffer::~TerminalSafeBuffer() { sync(); }

bool TerminalSafeBuffer::Put(std::string_view text) {
  return target->sputn(text.data(), static_cast<std::streamsize>(text.size())) ==
         static_cast<std::streamsize>(text.size());
}

TerminalSafeBuffer::int_type TerminalSafeBuffer::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  const auto c = static_cast<unsigned char>(traits_type::to_char_type(ch));
  bool ok = true;
  if (afterC2) {
    afterC2 = false;
    if (c >= 0x80 && c <= 0x9F) return Put(EscapeC1(c)) ? ch : traits_type::eof();
    ok = Put("\xC2");
  }
  if (c == 0xC2) {
    afterC2 = true;
  } else if (IsC0OrDel(c)) {
    ok = ok && Put(Escape(c));
  } else {
    const char byte = static_cast<char>(c);
    ok = ok && Put(std::string_view(&byte, 1));
  }
  return ok ? ch : traits_type::eof();
}

int TerminalSafeBuffer::sync() {
  // Without this, a held C2 would be lost when the buffer is destroyed.
  if (afterC2) {
    afterC2 = false;
    Put("\xC2");
  }
  return target->pubsync();
}

}  // namespace lp::host
