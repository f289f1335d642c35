/*
 * Tests the shortening of long names and the recognition of temporary ones. The name_within cases
 * check that the length limit holds, characters stay whole and similar names stay distinct. The
 * last test builds real temporary names with temp_path and holds them, and near misses, against
 * the prefix of the same table.
 */
#include "base/temp_name.h"

#include <gtest/gtest.h>

namespace fu {
namespace {

// Checks lead bytes and their continuation bytes only; overlong forms and surrogates pass.
bool whole_utf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the character's length; 0 marks a continuation byte standing where a
    // character should begin.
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
    EXPECT_LE(got.size() + c.room, 255u) << c.name;
    EXPECT_TRUE(whole_utf8(got)) << got;
    EXPECT_EQ(got, name_within(c.name, c.room)) << "the same name gives the same result";
    // Changes just the last byte, which lies beyond the part kept, so only the hash can tell the
    // two results apart.
    std::string other = c.name;
    other.back() = other.back() == 'b' ? 'f' : 'b';
    EXPECT_NE(got, name_within(other, c.room)) << "names alike to their end";
  }
}

// The stale-file sweeps of both drivers remove what is_temp_name() accepts: the names temp_path()
// gives for that table, and nothing else beside it.
TEST(TempName, OnlyATablesOwnTemporaryNamesAreItsTemporaryFiles) {
  // 8 is the length of "-journal", which SQLite appends to a database's name.
  for (const size_t after : {size_t{0}, size_t{8}}) {
    const std::filesystem::path table = "/data/" + std::string(240, 'T') + ".db";
    const std::string prefix = temp_prefix(table, after);
    const std::string fresh = temp_path(table, after).filename().string();
    EXPECT_EQ(temp_path(table, after).parent_path(), "/data");
    // The 243-byte table name is cut to 225 bytes, or to 217 when `after` is 8. Dots, random
    // digits and suffix add 30, so name and `after` together reach exactly 255 both times.
    EXPECT_LE(fresh.size() + after, 255u);
    EXPECT_TRUE(is_temp_name(fresh, prefix)) << fresh;
    EXPECT_NE(fresh, temp_path(table, after).filename().string()) << "a random part of its own";
    const std::string random(kTempRandom, 'a');
    // Only the name with 'A' digits has the right length and gets as far as the digit check; the
    // others already differ in length.
    const std::string others[] = {
        table.filename().string(),                                          // the table itself
        prefix + random + std::string(kTempSuffix) + "-journal",            // SQLite's journal of one
        prefix + std::string(kTempRandom, 'A') + std::string(kTempSuffix),  // not what random_hex writes
        prefix + random.substr(1) + std::string(kTempSuffix),
        "." + std::string(240, 'U') + ".db." + random + std::string(kTempSuffix),  // another table's
        prefix + random + ".tmp",
    };
    for (const std::string& name : others) EXPECT_FALSE(is_temp_name(name, prefix)) << name;
  }
  EXPECT_EQ(dir_of("t.dbf"), ".");
  EXPECT_EQ(random_hex(8).size(), 8u);
}

}  // namespace
}  // namespace fu
