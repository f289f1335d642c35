#include "fu/script/driver.h"

#include <gtest/gtest.h>

namespace fu::script {
namespace {

TEST(Quote, EscapesWhatATranscriptLineCannotHoldAndReadsBack) {
  struct Case {
    std::string_view raw, quoted;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {" leading blank", "\" leading blank\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\TOOLS", "\"C:\\\\TOOLS\""},
      {"two\nlines\tand tab", "\"two\\nlines\\tand tab\""},
      {"bell\x07", "\"bell\\x07\""},
      {"straße élan", "\"straße élan\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quote(c.raw), c.quoted);
    std::string_view rest;
    auto back = unquote(c.quoted, &rest);
    ASSERT_TRUE(back) << c.quoted;
    EXPECT_EQ(*back, c.raw);
    EXPECT_TRUE(rest.empty());
  }
}

TEST(Unquote, RefusesBrokenStrings) {
  for (std::string_view bad : {"no quote", "\"unterminated", "\"bad \\q escape\"", "\"\\x\""})
    EXPECT_FALSE(unquote(bad, nullptr)) << bad;
}

TEST(Options, ReadsTheCommandLine) {
  auto o = core::parse_options({"datefmt", "--work", "/w", "--priv", "/p", "--batch", "-", "--audio", "x.wav"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->form, "datefmt");
  EXPECT_EQ(o->work, "/w");
  EXPECT_EQ(*o->priv, "/p");
  EXPECT_EQ(*o->batch, "-");
  EXPECT_EQ(o->audio, "x.wav");
  EXPECT_FALSE(core::parse_options({}));
  EXPECT_FALSE(core::parse_options({"datefmt", "--work"}));
  EXPECT_FALSE(core::parse_options({"datefmt", "--bogus"}));
  EXPECT_FALSE(core::parse_options({"datefmt", "fieldfmt"}));
}

}  // namespace
}  // namespace fu::script
