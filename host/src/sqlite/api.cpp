// Loads libsqlite3 and looks up the functions of sqlite/api.h. This file alone uses their real
// names, without the header's stand-ins.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

// The table's layout, without the stand-ins.
#define FU_SQLITE_NO_STAND_INS
#include "sqlite/api.h"

namespace fu::sqlite {
namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fmtutil: the SQLite library cannot be loaded: %s\n", what ? what : "unknown error");
  std::_Exit(127);
}

void load(Api& a) {
  void* lib = ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!lib) fail(::dlerror());
#define FU_SQLITE_FIND(f)                                  \
  a.f = reinterpret_cast<decltype(a.f)>(::dlsym(lib, #f)); \
  if (!a.f) fail(#f " is missing");
  FU_SQLITE_FUNCTIONS(FU_SQLITE_FIND)
#undef FU_SQLITE_FIND
  // SQLite's memory statistics, which nothing here reads, take a process-wide lock and update
  // shared counters at every allocation: on an edit's two threads, a cache line passed between
  // them all the time. (After the library's first use it refuses the call, and nothing changes.)
  using Config = int (*)(int, ...);
  if (auto config = reinterpret_cast<Config>(::dlsym(lib, "sqlite3_config"))) config(SQLITE_CONFIG_MEMSTATUS, 0);
  // The library stays loaded for the process's life.
}

}  // namespace

Api loaded{};

const Api& load_api() {
  static const bool once = (load(loaded), true);
  (void)once;
  return loaded;
}

}  // namespace fu::sqlite
