/*
 * Checks is_ascii, is_printable and change_case against answers worked out one byte at a time. In
 * each text one byte takes every value while its neighbours stay printable ASCII, so that byte
 * alone decides the first two answers.
 */
#include "fu/host/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace fu {
namespace {

// Every byte value at every position of texts of 1 to 17 bytes (word boundaries and tails),
// against a byte-by-byte reading of each rule.
TEST(Ascii, WordAtATimeAgreesWithByteByByte) {
  for (size_t size = 1; size <= 17; ++size) {
    for (size_t at = 0; at < size; ++at) {
      for (int b = 0; b < 256; ++b) {
        std::string s(size, 'm');
        // The filler includes the characters just outside the letter ranges ('@', '[', '`', '{'),
        // which a bound off by one would wrongly change.
        for (size_t k = 0; k < size; ++k) s[k] = "aZ ~@[`{0"[k % 9];
        s[at] = static_cast<char>(b);
        const bool ascii = b < 0x80;
        const bool printable = b >= 0x20 && b <= 0x7E;
        ASSERT_EQ(ascii::is_ascii(s), ascii) << size << " " << at << " " << b;
        ASSERT_EQ(ascii::is_printable(s), printable) << size << " " << at << " " << b;
        if (!ascii) continue;
        for (bool up : {true, false}) {
          std::string want = s;
          // The cases of a letter differ only in bit 0x20: 'a' is 0x61 and 'A' is 0x41.
          for (char& c : want)
            if (up ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) c = static_cast<char>(c ^ 0x20);
          std::string got = s;
          const bool changed = ascii::change_case(got.data(), got.size(), up);
          ASSERT_EQ(got, want) << size << " " << at << " " << b << " " << up;
          ASSERT_EQ(changed, got != s) << size << " " << at << " " << b << " " << up;
        }
      }
    }
  }
  EXPECT_TRUE(ascii::is_ascii(""));
  EXPECT_TRUE(ascii::is_printable(""));
}

}  // namespace
}  // namespace fu
