// The desktop front end as a module the fmtutil executable loads only when a window is wanted,
// so a headless run never maps the windowing libraries.
#include <cstdio>
#include <exception>

#include "fu/qt/desktop.h"

extern "C" __attribute__((visibility("default"))) int fmtutil_run_desktop(const fu::core::Options* options, int argc,
                                                                          char** argv) {
  try {
    return fu::qt::run_desktop(*options, argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fmtutil: the desktop front end failed: %s\n", e.what());
    return 1;
  }
}
