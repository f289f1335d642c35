/*
 * Checks how paths are split and cut down to their directory when separators are leading, doubled
 * or missing.
 */
#include "fu/frame/utility.h"

#include <gtest/gtest.h>

namespace fu::frame {
namespace {

TEST(HomeDirectory, EveryPieceButTheLast) {
  struct Case {
    std::string_view file;
    char sep;
    std::string_view dir;
  };
  // "/datefmt.so" splits into "" and "datefmt.so"; dropping the last piece leaves an empty
  // directory.
  const Case cases[] = {
      {"C:\\TOOLS\\UTIL\\datefmt.so", '\\', "C:\\TOOLS\\UTIL"},
      {"C:\\datefmt.so", '\\', "C:"},
      {"datefmt.so", '\\', "datefmt.so"},
      {"/opt/fmtutil/lib/datefmt.so", '/', "/opt/fmtutil/lib"},
      {"/datefmt.so", '/', ""},
      {"datefmt.so", '/', "datefmt.so"},
      {"lib/fmtutil/datefmt.so", '/', "lib/fmtutil"},
  };
  for (const Case& c : cases) EXPECT_EQ(home_directory(c.file, c.sep), c.dir) << c.file;
}

TEST(BreakApart, KeepsEmptyPieces) {
  EXPECT_EQ(break_apart("/a//b", '/'), (std::vector<std::string>{"", "a", "", "b"}));
  // home_directory starts from parts[0], so even an empty text must give one piece.
  EXPECT_EQ(break_apart("", '/'), std::vector<std::string>{""});
}

}  // namespace
}  // namespace fu::frame
