// E-mail messages as RFC 5322 and MIME want them: Date, Message-ID, the
// subject in UTF-8 encoded words (RFC 2047) when it is not plain ASCII, the
// body in quoted-printable (text) or base64 (HTML), lines ended by CRLF.
// Texts from events are untrusted: no line break of theirs reaches a header.
#pragma once

#include <string>
#include <string_view>

namespace lp::host::delivery {

struct EmailText {
  std::string from;     // an address
  std::string to;       // an address
  std::string subject;  // UTF-8, any characters
  std::string body;     // UTF-8
  bool html = false;
  std::string messageId;  // without the angle brackets
  std::string eventId;    // empty: no X-LogicProcessor-Event header
  std::string rule;       // empty: no X-LogicProcessor-Rule header
};

// The whole message, headers and body.
std::string BuildEmail(const EmailText& email);

std::string Base64(std::string_view data);
// Quoted-printable (RFC 2045), CRLF line ends, lines of at most 76 characters.
std::string QuotedPrintable(std::string_view text);
// The header value: as it is when printable ASCII, else encoded words.
std::string EncodeHeader(std::string_view text);
// "Fri, 18 Dec 2026 20:15:00 +0000" for now.
std::string Rfc5322Date();

}  // namespace lp::host::delivery
