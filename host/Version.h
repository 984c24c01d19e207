// What `logicprocessor --version` prints.
#pragma once

#include <string>

namespace lp::host {

// The program's version, the engine library it runs with (the file the
// dynamic linker loaded), and the versions of the libraries below it.
std::string VersionText();

}  // namespace lp::host
