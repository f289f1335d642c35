#pragma once
// Tests and case changes over ASCII text, eight bytes at a time: the texts of table fields are
// short, and a loop over their bytes costs more than the work. A text of 8 bytes or more is read
// in whole words, the last one overlapping the one before; a shorter one byte by byte.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fu/host/bytes.h"

namespace fu::ascii {

namespace detail {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHigh = 0x8080808080808080ull;

// For a word whose bytes are all below 0x80, the high bit of each byte that is at least n
// (n <= 0x80): with every high bit set first, the subtraction borrows across no byte.
constexpr uint64_t at_least(uint64_t w, uint8_t n) { return ((w | kHigh) - kOnes * n) & kHigh; }
// The same for each byte above n (n < 0x80): the addition carries out of no byte.
constexpr uint64_t above(uint64_t w, uint8_t n) { return (w + kOnes * (0x7F - n)) & kHigh; }

// Whether f(word) holds for every word of s (size >= 8).
template <class F>
bool every_word(std::string_view s, F f) {
  for (size_t i = 0; i + 8 <= s.size(); i += 8)
    if (!f(load_word(s.data() + i))) return false;
  return s.size() % 8 == 0 || f(load_word(s.data() + s.size() - 8));
}

}  // namespace detail

// Whether every byte is below 0x80.
inline bool is_ascii(std::string_view s) {
  if (s.size() < 8) {
    unsigned seen = 0;
    for (char c : s) seen |= static_cast<unsigned char>(c);
    return seen < 0x80;
  }
  return detail::every_word(s, [](uint64_t w) { return (w & detail::kHigh) == 0; });
}

// Whether every byte is printable ASCII (0x20 to 0x7E).
inline bool is_printable(std::string_view s) {
  if (s.size() < 8) {
    for (char c : s)
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
    return true;
  }
  return detail::every_word(s, [](uint64_t w) {
    return (w & detail::kHigh) == 0 && detail::at_least(w, 0x20) == detail::kHigh && detail::above(w, 0x7E) == 0;
  });
}

// Changes the letters of an ASCII text (every byte below 0x80) to upper or lower case in place.
// Changing a letter's case twice the same way changes it once, so the overlapping last word
// does no harm.
inline void change_case(char* p, size_t size, bool up) {
  const char first = up ? 'a' : 'A';
  if (size < 8) {
    for (size_t k = 0; k < size; ++k)
      if (p[k] >= first && p[k] <= first + 25) p[k] = static_cast<char>(p[k] ^ 0x20);
    return;
  }
  const auto change = [&](char* at) {
    uint64_t w = load_word(at);
    w ^= (detail::at_least(w, static_cast<uint8_t>(first)) & ~detail::above(w, static_cast<uint8_t>(first + 25))) >> 2;
    std::memcpy(at, &w, sizeof w);  // 0x80 >> 2 is 0x20, the bit that tells an ASCII letter's case
  };
  for (size_t i = 0; i + 8 <= size; i += 8) change(p + i);
  if (size % 8 != 0) change(p + size - 8);
}

}  // namespace fu::ascii
