/*
 * Checks name_within at both sides of the 255-byte limit: names that fit come back unchanged,
 * longer ones are cut, with whole_utf8 judging the cut.
 */
#include "temp_name.h"

#include <gtest/gtest.h>

namespace fu {
namespace {

bool whole_utf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A continuation byte (0x80 to 0xBF) where a character should start gives 0, which is refused
    // below; otherwise i would never advance.
    size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

TEST(TempName, NamesThatFitStayAsTheyAre) {
  EXPECT_EQ(name_within("dates.dbf", 30), "dates.dbf");
  const std::string edge(225, 'x');  // 225 + 30 = 255
  EXPECT_EQ(name_within(edge, 30), edge);
}

TEST(TempName, LongNamesAreShortenedToFitWholeCharactersAndStayApart) {
  const std::string e = "\xc3\xa9";  // two bytes
  struct Case {
    std::string name;
    size_t room;
  } cases[] = {
      {std::string(226, 'x'), 30},
      {std::string(251, 'L') + ".dbf", 30},
      {std::string(249, 'L') + e + ".db", 21},
      {e + std::string(240, 'L') + e + e + e + e + e + e + ".db", 30},
      {[&] {
         std::string s;
         while (s.size() < 250) s += e;
         return s;
       }(),
       30},
  };
  for (const Case& c : cases) {
    const std::string got = name_within(c.name, c.room);
    // With room 30, 255 - 30 - 17 = 208 bytes of the name stay; the 17-byte mark makes 225,
    // exactly filling the limit.
    EXPECT_LE(got.size() + c.room, 255u) << c.name;
    EXPECT_TRUE(whole_utf8(got)) << got;
    EXPECT_EQ(got, name_within(c.name, c.room)) << "the same name gives the same result";
    std::string other = c.name;
    // Only the last byte differs, beyond the part kept, so the hash alone must separate the two
    // results.
    other.back() = other.back() == 'b' ? 'f' : 'b';
    EXPECT_NE(got, name_within(other, c.room)) << "names alike to their end";
  }
}

}  // namespace
}  // namespace fu
