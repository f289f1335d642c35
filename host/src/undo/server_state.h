#pragma once
// What undo.cpp needs of a server table's kept state (server.cpp): the table and conversion that a
// state of an older build names in its own header, as it lies in the user's undo folder without a
// manifest (`server-<id>.undo`).
#include <filesystem>

#include "fu/host/status.h"
#include "fu/host/undo.h"

namespace fu::undo {

// The entry such a file describes: uri, schema, name, form, button, caption, redo and time.
Result<Entry> read_old_server_state(const std::filesystem::path& file);

}  // namespace fu::undo
