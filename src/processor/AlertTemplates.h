// The alert settings of one processor: templates and display values.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace lp {

struct AlertTemplates {
  bool sendHtmlEmail = false;
  std::u16string emailSubject;
  std::u16string emailMessage;
  std::u16string smsMessage;
  std::u16string networkMessage;
  // Display texts per field name (compared exactly), indexed by the field's value.
  std::unordered_map<std::u16string, std::vector<std::u16string>> displayValues;
};

}  // namespace lp
