// fmtutil: loads a form plug-in and runs it under the desktop or the headless front end.
#include <dlfcn.h>

#include <cstdio>

#include "fu/core/print.h"
#include "fu/core/session.h"
#include "fu/host/edit_signals.h"
#include "fu/script/driver.h"
#include "run_command.h"
#include "undo_command.h"

namespace {

// The desktop front end lives in a module beside the form plug-ins, loaded only for a window.
int run_desktop(const fu::core::Options& options, int argc, char** argv) {
  // Asked before the module loads: Qt itself would abort on a missing display.
  if (!fu::core::display_available()) {
    fu::core::print(stderr, "fmtutil: no display: set DISPLAY or use --batch\n");
    return 1;
  }
  const std::string module = (fu::core::default_plugin_dir() / "fmtutil-desktop.so").string();
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    fu::core::print(stderr, "fmtutil: the desktop front end does not load (", dlerror(), "); use --batch SCRIPT\n");
    return 1;
  }
  using RunFn = int (*)(const fu::core::Options*, int, char**);
  auto run = reinterpret_cast<RunFn>(dlsym(handle, "fmtutil_run_desktop"));
  if (!run) {
    fu::core::print(stderr, "fmtutil: ", module, " is not the desktop front end\n");
    return 1;
  }
  return run(&options, argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // `fmtutil undo ...`: a subcommand of its own, before any form is looked for.
  if (!args.empty() && args[0] == "undo") return fu::app::run_undo_command({args.begin() + 1, args.end()});
  // `fmtutil run ...`: one conversion as four gestures, headless.
  if (!args.empty() && args[0] == "run") {
    fu::install_edit_signal_handlers();
    return fu::app::run_run_command({args.begin() + 1, args.end()});
  }
  auto options = fu::core::parse_options(args);
  if (!options) {
    fu::core::print(stderr, "fmtutil: ", options.status().message(), "\n", fu::core::usage());
    return 2;
  }
  if (fu::Status s = fu::core::check_options(*options); !s) {
    fu::core::print(stderr, "fmtutil: ", s.message(), "\n");
    return 2;
  }
  if (options->help) {
    fu::core::print(stdout, fu::core::usage());
    return 0;
  }
  if (options->version) {
    fu::core::print(stdout, fu::core::version_line());
    return 0;
  }
  // An unknown form is a mistake on the command line: said on the terminal, before any window.
  if (auto where = fu::core::Plugin::locate(options->form, fu::core::default_plugin_dir()); !where) {
    fu::core::print(stderr, "fmtutil: ", where.status().message(), "\n", fu::core::usage());
    return 1;
  }
  // A signal that ends the process during an edit removes the edit's temporary file first.
  fu::install_edit_signal_handlers();
  if (options->batch) return fu::script::run_headless(*options);
  return run_desktop(*options, argc, argv);
}
