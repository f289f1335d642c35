#pragma once
// The release of a table file that an edit has just replaced (renamed its copy over).
#include <cstdint>

namespace fu {

// Files at least this large are released by a process of their own.
inline constexpr uint64_t kReleaseDetachedFrom = uint64_t{64} << 20;

// Closes fd, the last descriptor of a file that no name refers to any more, so that the close
// frees the file's blocks. Freeing a large file takes the file system a while (on a disk that
// trims freed blocks, about 0.4 s for a 950 MB file on the benchmark machine), and nothing waits
// for it: for a file of at least kReleaseDetachedFrom bytes, the last reference is handed to a
// detached process that holds nothing else and closes it as soon as this process has let go of
// its own. When that process cannot be made, fd is closed here. The call returns at once either
// way; the file's contents are already unreachable, so only the time of the freeing moves.
void release_replaced(int fd, uint64_t size);

}  // namespace fu
