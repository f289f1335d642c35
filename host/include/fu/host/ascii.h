#pragma once
// ASCII letters and texts: case folding and comparison without regard to case (never through the
// C library's tolower and toupper, which consult the locale), and the tests that every field text
// passes through. The tests read a text of 8 bytes or more in whole words, the last one
// overlapping the one before; a shorter one byte by byte.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fu/host/bytes.h"

namespace fu::ascii {

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
constexpr char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

// Whether a and b are the same text but for the case of ASCII letters.
inline bool equal_fold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// s with its ASCII letters in upper case.
inline std::string to_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper(c);
  return out;
}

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

// Changes the ASCII letters of p[0, size), which holds ASCII only, to upper or lower case in
// place, a word at a time; whether any letter changed.
inline bool change_case(char* p, size_t size, bool up) {
  const uint8_t first = up ? 'a' : 'A', last = up ? 'z' : 'Z';
  uint64_t any = 0;
  size_t k = 0;
  const auto word = [&](size_t at) {
    // The high bit of each letter to change; shifted down it is the case bit (0x20).
    const uint64_t w = load_word(p + at);
    const uint64_t letters = detail::at_least(w, first) & ~detail::above(w, last) & detail::kHigh;
    const uint64_t changed = w ^ (letters >> 2);
    std::memcpy(p + at, &changed, sizeof changed);
    any |= letters;
  };
  if (size >= 8) {
    for (; k + 8 <= size; k += 8) word(k);
    // The last word overlaps the one before: a case change leaves a changed letter as it is.
    if (k < size) word(size - 8);
    return any != 0;
  }
  for (; k < size; ++k) {
    const char c = up ? upper(p[k]) : lower(p[k]);
    any |= static_cast<uint64_t>(c != p[k]);
    p[k] = c;
  }
  return any != 0;
}

}  // namespace fu::ascii
