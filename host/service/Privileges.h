// Giving up root once the ports and files that need it are open.
#pragma once

#include <string>
#include <vector>

namespace lp::host {

// Becomes `user` (its group and supplementary groups too) for good. Running
// as that user already, it does nothing. Before, each of `handOver` that
// root owns (the files this process, or an earlier one run as root, made
// before giving root up: the log directory, the archive) is given to the user
// and its group, so the user can go on writing them. False with `error` set
// when the user does not exist, or when the process may not become it.
bool DropPrivileges(const std::string& user, std::string& error, const std::vector<std::string>& handOver = {});

}  // namespace lp::host
