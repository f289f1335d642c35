// The command line's own output, written through stdio. No iostream is used on the way of a
// run: the first one built sets up the C++ locale and its facets, about 0.08 ms of every process
// on this kind of machine, for text that needs none of it.
#pragma once

#include <cstdio>
#include <string_view>

namespace fu::core {

// Writes the parts to `to` one after another.
template <typename... Parts>
void print(std::FILE* to, const Parts&... parts) {
  auto one = [to](std::string_view s) { std::fwrite(s.data(), 1, s.size(), to); };
  (one(parts), ...);
}

}  // namespace fu::core
