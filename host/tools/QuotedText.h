// A text between double quotes with `"`, `\` and control characters escaped
// (\n, \r, \t, else \u00XX): a literal of the filter language and a JSON
// string alike.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace lp::tools {

inline std::string QuotedText(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", u);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace lp::tools
