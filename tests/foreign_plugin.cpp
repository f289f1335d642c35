// A form plug-in's entry and a sound module's identity as another build of fmtutil would export
// them (FOREIGN_LAYOUT: the entry layout it declares), for the host's checks. Its definition and
// players are never reached.
#include "fu/frame/form.h"

extern "C" __attribute__((visibility("default"))) const fu::frame::PluginEntry* fmtutil_form_plugin() {
  static const fu::frame::PluginEntry entry{FOREIGN_LAYOUT, "fmtutil 0.1; GNU 12.2.0 C++20; another build", "foreign",
                                            [] { return static_cast<const fu::frame::FormDefinition*>(nullptr); }};
  return &entry;
}

extern "C" __attribute__((visibility("default"))) const char* fmtutil_sound_build_identity() { return "another build"; }
