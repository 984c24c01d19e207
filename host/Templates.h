// The alert templates and display values the host gives every processor.
//
// The configuration file holds rules, not message texts, so the host brings
// its own templates: one set for syslog processors and one for W3C
// processors. Placeholders are column names between percent signs
// (docs/rows.md); DATE and TIME come out as a long date and as hh:mm:ss.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lp::host {

struct AlertTemplates {
  bool sendHtmlEmail = false;
  std::u16string emailSubject;
  std::u16string emailMessage;
  std::u16string smsMessage;
  std::u16string networkMessage;
};

struct DisplayValue {
  std::u16string field;  // upper case, as templates look it up
  int32_t value;
  std::u16string text;
};

struct AlertTemplateSet {
  AlertTemplates syslog;
  AlertTemplates w3c;
  // Words for coded integer fields of syslog rows (FACILITY, SEVERITY).
  std::vector<DisplayValue> syslogDisplayValues;
};

// The built-in templates and display values.
AlertTemplateSet DefaultTemplates();

}  // namespace lp::host
