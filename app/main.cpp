// fmtutil: loads a form plug-in and runs it under the desktop or the headless front end.
#include <iostream>

#include "fu/core/session.h"
#include "fu/script/driver.h"
#ifdef FU_HAVE_QT
#include "fu/qt/desktop.h"
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = fu::core::parse_options(args);
  if (!options) {
    std::cerr << "fmtutil: " << options.status().message() << "\n" << fu::core::usage();
    return 2;
  }
  if (options->help) {
    std::cout << fu::core::usage();
    return 0;
  }
  if (options->batch) return fu::script::run_headless(*options);
#ifdef FU_HAVE_QT
  return fu::qt::run_desktop(*options, argc, argv);
#else
  std::cerr << "fmtutil: this build has no desktop front end; use --batch SCRIPT\n";
  return 1;
#endif
}
