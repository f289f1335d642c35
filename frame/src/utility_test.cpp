/*
 * Checks path splitting and case changes against literal results. The tests share no state. The
 * case changes work on their argument in place, so the checks read the Value again after the call.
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
  // With no separator the whole name comes back, while "/datefmt.so" splits into "" and
  // "datefmt.so" and so gives "".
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
  // Three separators make four pieces, and an empty text still makes one.
  EXPECT_EQ(break_apart("/a//b", '/'), (std::vector<std::string>{"", "a", "", "b"}));
  EXPECT_EQ(break_apart("", '/'), std::vector<std::string>{""});
}

// The three case changes refuse binary data alike, and leave a blank and a number as they are.
TEST(CaseChanges, RefuseBinaryDataAlike) {
  for (Status (*change)(Value&) : {&change_upper, &change_lower, &change_first_capital}) {
    Value png = Value::binary("\x89PNG IHDR");
    const Status s = change(png);
    ASSERT_FALSE(s);
    EXPECT_NE(s.message().find("needs a text, not a Binary value"), std::string::npos) << s.message();
    EXPECT_EQ(png, Value::binary("\x89PNG IHDR"));
    // This blank has the Binary type and still passes, so the type alone does not cause a refusal.
    Value blank = Value::blank(DataType::Binary), number = Value::number(42);
    EXPECT_TRUE(change(blank));
    EXPECT_TRUE(change(number));
    EXPECT_EQ(number, Value::number(42));
  }
  Value text = Value::string("png text");
  ASSERT_TRUE(change_upper(text));
  EXPECT_EQ(text, Value::string("PNG TEXT"));
}

}  // namespace
}  // namespace fu::frame
