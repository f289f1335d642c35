#pragma once
// Words and integers read from and written to bytes, as files store them.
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

// Little- and big-endian unsigned integers of n bytes (at most 8) at p, as files store them.
inline uint64_t load_le(const void* p, int n) {
  const auto* b = static_cast<const unsigned char*>(p);
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}
inline uint64_t load_be(const void* p, int n) {
  const auto* b = static_cast<const unsigned char*>(p);
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[i];
  return v;
}
inline uint16_t load_le16(const void* p) { return static_cast<uint16_t>(load_le(p, 2)); }
inline uint32_t load_le32(const void* p) { return static_cast<uint32_t>(load_le(p, 4)); }
inline uint32_t load_be32(const void* p) { return static_cast<uint32_t>(load_be(p, 4)); }
// Stores the low n bytes of v at p, little- or big-endian.
inline void store_le(void* p, uint64_t v, int n) {
  auto* b = static_cast<unsigned char*>(p);
  for (int i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void store_be(void* p, uint64_t v, int n) {
  auto* b = static_cast<unsigned char*>(p);
  for (int i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(v >> (8 * (n - 1 - i)));
}

}  // namespace fu
