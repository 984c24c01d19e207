// Giving up root once the ports and files that need it are open.
#pragma once

#include <string>

namespace lp::host {

// Becomes `user` (its group and supplementary groups too) for good. Running
// as that user already, it does nothing. False with `error` set when the user
// does not exist, or when the process may not become it.
bool DropPrivileges(const std::string& user, std::string& error);

}  // namespace lp::host
