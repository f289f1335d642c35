#pragma once
// The desktop front end: runs one form in a window until the form closes.
#include "fu/core/session.h"

namespace fu::qt {

// Opens `options.form` in its window and runs it until the window closes. Returns 0 when the
// form ran, 1 when it could not be loaded (the reason shown in a message box and on stderr).
int run_desktop(const core::Options& options, int argc, char** argv);

}  // namespace fu::qt
