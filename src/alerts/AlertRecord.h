// One queued alert.
#pragma once

#include <cstdint>
#include <string>

namespace lp {

enum AlertType : int32_t { AlertTypeEmail = 1, AlertTypeSms = 2, AlertTypeNetwork = 3 };

struct AlertRecord {
  std::u16string users;
  std::u16string groups;
  std::u16string xmlText;  // the complete alert element; emptied when collected
  int32_t type = AlertTypeEmail;
};

}  // namespace lp
