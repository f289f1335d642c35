// A form plug-in's entry as another build of fmtutil would export it (FOREIGN_LAYOUT: the layout
// it declares), for the host's plug-in check. Its definition is never reached.
#include "fu/frame/form.h"

extern "C" __attribute__((visibility("default"))) const fu::frame::PluginEntry* fmtutil_form_plugin() {
  static const fu::frame::PluginEntry entry{FOREIGN_LAYOUT, "fmtutil 0.1; GNU 12.2.0 C++20; another build", "foreign",
                                            [] { return static_cast<const fu::frame::FormDefinition*>(nullptr); }};
  return &entry;
}
