#pragma once
// Byte comparison for the short texts compared record after record (field and alias names, cue
// paths, a field's stored bytes): inline, a word at a time, where a library call would cost more
// than the comparison.
#include <cstdint>
#include <cstring>
#include <string_view>

namespace fu {

// 8 bytes from p as one word.
inline uint64_t load_word(const char* p) {
  uint64_t w = 0;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// 4 bytes from p as one word.
inline uint32_t load_half(const char* p) {
  uint32_t w = 0;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether a and b hold the same bytes. A text of 8 bytes or more is compared in whole words, the
// last one overlapping the one before; one of 4 to 7 bytes in two overlapping half words.
inline bool same_bytes(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (n < 8) {
    if (n >= 4) return load_half(p) == load_half(q) && load_half(p + n - 4) == load_half(q + n - 4);
    for (size_t i = 0; i < n; ++i)
      if (p[i] != q[i]) return false;
    return true;
  }
  for (size_t i = 0; i + 8 <= n; i += 8)
    if (load_word(p + i) != load_word(q + i)) return false;
  return load_word(p + n - 8) == load_word(q + n - 8);
}

}  // namespace fu
