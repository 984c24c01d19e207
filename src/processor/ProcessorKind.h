// The kind of events a processor judges, as Initialize received it. Any
// value other than syslog's is taken for W3C, and is handed on as received.
#pragma once

#include <cstdint>

#include "logicprocessor/Types.h"

namespace lp {

enum ProcessorKind : int32_t {
  kSyslogProcessor = kProcessorKindSyslog,
  kW3cProcessor = kProcessorKindW3c,
};

}  // namespace lp
