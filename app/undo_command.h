#pragma once
#include <string>
#include <vector>

namespace fu::app {
// `fmtutil undo ...` with the arguments after "undo"; the process's exit status: 0 done, 1
// refused, 2 a usage error.
int run_undo_command(const std::vector<std::string>& args);
}  // namespace fu::app
