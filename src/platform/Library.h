// Functions a component library may or may not have, looked up by name at
// run time instead of being imported.
#pragma once

namespace lp::platform {

// The function `name` of the logging library the core was loaded with (the
// library that holds WriteLogEntry), or null when it has none.
void* FindLoggingFunction(const char* name) noexcept;

}  // namespace lp::platform
