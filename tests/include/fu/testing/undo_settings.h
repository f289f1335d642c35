#pragma once
// The undo settings of a test, from the variables the tests set for the scope of a case
// (FMTUTIL_UNDO_DIR, FMTUTIL_UNDO, FMTUTIL_UNDO_CAP), as the program's front end reads them; a
// test without FMTUTIL_UNDO_DIR keeps its states beside its tables.
#include <cstdlib>
#include <string_view>

#include "fu/host/host.h"
#include "fu/host/undo.h"

namespace fu::testing {

inline undo::Settings undo_settings() {
  undo::Settings s;
  if (const char* v = std::getenv("FMTUTIL_UNDO"); v && (std::string_view(v) == "off" || std::string_view(v) == "0"))
    s.enabled = false;
  if (const char* v = std::getenv("FMTUTIL_UNDO_DIR"); v && *v) s.user_dir = std::filesystem::absolute(v);
  if (const char* v = std::getenv("FMTUTIL_UNDO_CAP"); v && *v) s.cap = std::strtoull(v, nullptr, 10);
  return s;
}

// A host's settings with those undo settings.
inline HostSettings host_settings() { return HostSettings{{}, undo_settings(), true}; }

}  // namespace fu::testing
