// The configuration in force: the snapshot that new settings objects are made
// over, and how it is loaded when the host did not load one.
#pragma once

#include <memory>

#include "Snapshot.h"

namespace lp::settings {

// The snapshot in force. When none is, loads the file named by
// LOGICPROCESSOR_CONFIG; raises std::runtime_error when that is not set or
// the file has mistakes.
std::shared_ptr<const Snapshot> CurrentSnapshot();

// The snapshot in force, or null when none is and none can be loaded. Never raises.
std::shared_ptr<const Snapshot> CurrentSnapshotIfAny() noexcept;

}  // namespace lp::settings
