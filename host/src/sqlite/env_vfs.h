#pragma once
// SQLite's files through the host's Env (base/env.h). With the system's Env the driver opens
// every connection with SQLite's default VFS, and no layer of ours is there. A test that hands
// the host another Env gets a VFS layer for it (a ForwardingVfs), registered the first time that
// Env opens a connection and never made the default: before each read, write, truncation and
// sync of one of SQLite's files the layer asks Env::sqlite_call, and fails the call as SQLite's own
// VFS reports that errno (errno set) when the Env says so.
#include "base/env.h"

namespace fu::sqlite {

// The name of the VFS to open a connection with for `env` (sqlite3_open_v2's last argument):
// nullptr, SQLite's default, for the system or a null Env.
const char* vfs_for(Env* env);

}  // namespace fu::sqlite
