#pragma once
#include <string>
#include <vector>

namespace fu::app {
// `fmtutil run ...` with the arguments after "run": one conversion as the gestures `choose
// tablelistbox TABLE`, `choose fieldlistbox FIELD`, (`choose Destination FIELD`), `press
// BUTTON`, with their transcript; or the buttons of a form (--list). The process's exit status:
// that of the gestures' run (docs/gestures.md), 1 when the form cannot be loaded, 2 for a
// usage error.
int run_run_command(const std::vector<std::string>& args);
}  // namespace fu::app
