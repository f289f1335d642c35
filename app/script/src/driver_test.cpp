/*
 * Checks the script language from single lines up to whole runs. The parsing tests work on strings
 * alone: quoting in both directions, then parse_gesture against the real gesture table. The run
 * tests feed a script from memory to run_script over a small form whose services write to a
 * Transcript, then compare exit status, transcript and error text exactly. The remaining tests
 * cover the command line, where the DBF code page comes from, and the line shown for a table that
 * cannot be counted.
 */
#include "fu/script/driver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "fu/testing/read_only_store.h"

namespace fu::script {
namespace {

// Each case runs both ways: quote must give exactly the quoted form, and unquote must turn that
// form back into the raw bytes. Bytes of UTF-8 letters pass through unescaped, while the bell, a
// control byte, becomes \x07.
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
    // The closing quote is the last byte of each quoted form, so nothing may be left over after
    // it.
    std::string_view rest;
    auto back = unquote(c.quoted, &rest);
    ASSERT_TRUE(back) << c.quoted;
    EXPECT_EQ(*back, c.raw);
    EXPECT_TRUE(rest.empty());
  }
}

TEST(Unquote, RefusesBrokenStrings) {
  // In order: no opening quote, no closing quote, an escape letter that is not known, and \x
  // followed directly by the closing quote instead of a hex digit.
  for (std::string_view bad : {"no quote", "\"unterminated", "\"bad \\q escape\"", "\"\\x\""})
    EXPECT_FALSE(unquote(bad, nullptr)) << bad;
}

// The result has two layers. A failed Result is a line that cannot be read, while a good Result
// holding an empty optional is a line to skip: blank, only blanks, or a # comment.
TEST(ParseGesture, ReadsEachLineIntoItsRowAndOperands) {
  struct Case {
    std::string_view line;
    std::string_view words;  // "" : a skipped line
    std::string_view name, text;
  };
  // Unquoted text loses its leading blanks but keeps inner and trailing ones, so "two  words "
  // retains its last blank. Quoted text keeps its leading blanks, and blanks after the closing
  // quote are dropped. A missing text is no error for "choose".
  const Case cases[] = {
      {"", "", "", ""},
      {"   \t", "", "", ""},
      {"  # press go", "", "", ""},
      {"leave", "leave", "", ""},
      {"\tpress  go ", "press", "go", ""},
      {"focus tablelistbox.tableList", "focus", "tablelistbox.tableList", ""},
      {"choose pick dates.dbf", "choose", "pick", "dates.dbf"},
      {"type pick two  words ", "type", "pick", "two  words "},
      {"type pick \"  lead\\tx\"  ", "type", "pick", "  lead\tx"},
      {"choose pick", "choose", "pick", ""},
      {"show value pick", "show value", "pick", ""},
      {"show fieldArray", "show fieldArray", "", ""},
  };
  for (const Case& c : cases) {
    auto g = parse_gesture(c.line, gestures());
    ASSERT_TRUE(g) << c.line << ": " << g.status().message();
    // A skipped line has no Gesture to look into, so the case must end here, before the checks
    // that dereference it.
    if (c.words.empty()) {
      EXPECT_FALSE(*g) << c.line;
      continue;
    }
    ASSERT_TRUE(*g) << c.line;
    EXPECT_EQ((*g)->row->words, c.words) << c.line;
    EXPECT_EQ((*g)->name, c.name) << c.line;
    EXPECT_EQ((*g)->text, c.text) << c.line;
  }
}

TEST(ParseGesture, RefusesWhatItCannotReadSayingWhy) {
  struct Case {
    std::string_view line, why;
  };
  // Matching is case-sensitive, so "Press" is unknown. "show" only begins longer gestures: alone
  // it is reported as it stands, but with a second word both appear in the message.
  const Case cases[] = {
      {"bogus line", "unknown gesture \"bogus\""},
      {"Press go", "unknown gesture \"Press\""},
      {"show", "unknown gesture \"show\""},
      {"show colour", "unknown gesture \"show colour\""},
      {"press", "\"press\" needs a name"},
      {"press go now", "\"press\" takes only a name"},
      {"leave now", "\"leave\" takes nothing more"},
      {"show box red", "\"show box\" takes nothing more"},
      {"type pick \"open", "the quoted string does not end"},
      {"type pick \"a\" b", "text after the quoted string"},
  };
  for (const Case& c : cases) {
    auto g = parse_gesture(c.line, gestures());
    ASSERT_FALSE(g) << c.line;
    EXPECT_EQ(g.status().message(), c.why) << c.line;
  }
}

// An error line shows a short prefix of a long word, cut between characters, never all of it.
TEST(ParseGesture, QuotesAShortPrefixOfALongWord) {
  // These lengths sit on either side of the 40-byte limit: 40 bytes are shown whole and 41 are
  // cut. With 39 x's and a two-byte é, a cut at 40 would split the letter, so only 39 bytes are
  // shown, while the count still gives the full 41.
  const std::string x40(40, 'x'), x39(39, 'x');
  std::string ten_megabytes;
  ten_megabytes.resize(10'000'000, 'w');
  const struct {
    std::string word, shown;
  } cases[] = {
      {x40, "\"" + x40 + "\""},
      {x40 + "y", "\"" + x40 + "\"... (41 bytes)"},
      {x39 + "\xc3\xa9", "\"" + x39 + "\"... (41 bytes)"},  // the é would straddle the cut
      {ten_megabytes, "\"" + std::string(40, 'w') + "\"... (10000000 bytes)"},
  };
  for (const auto& c : cases) {
    auto g = parse_gesture(c.word + " go", gestures());
    ASSERT_FALSE(g);
    EXPECT_EQ(g.status().message(), "unknown gesture " + c.shown);
  }
}

// A form of one button and one picker, to run scripts on.
class RunScriptTest : public ::testing::Test {
 protected:
  // The third column names the parent, giving the chain F, page, then go and pick, with lst inside
  // pick. The field and its list together are what the gestures treat as a picker.
  static constexpr frame::ObjectRow kObjects[] = {
      {"F", frame::ObjClass::Form, "", 0, 0, 100, 100},    {"page", frame::ObjClass::Page, "F", 0, 0, 100, 100},
      {"go", frame::ObjClass::Button, "page", 0, 0, 1, 1}, {"pick", frame::ObjClass::Field, "page", 0, 0, 10, 10},
      {"lst", frame::ObjClass::List, "pick", 0, 0, 1, 1},
  };
  RunScriptTest() {
    def_.name = "test";
    def_.objects = kObjects;
    // Each press leaves one message line in the transcript, so the tests can tell how many presses
    // really ran.
    def_.on("go", frame::EventName::PushButton, [](frame::Event& e) { e.form.host().msgInfo("go", "pressed"); });
  }
  // The status, with the transcript and the standard error it wrote.
  int run(const std::string& script) {
    // The file is opened outside the inner block and read after it, because contents() closes it
    // and the Transcript writing to it must be gone by then.
    std::FILE* out = std::tmpfile();
    int status = 0;
    {
      Transcript t(out);
      HeadlessServices services(t, nullptr);
      Host host(services, "/nonexistent", "/nonexistent");
      frame::Form form(def_, host, "/x/test.so");
      // The form needs the host, and the host needs the services, so the services can learn of the
      // form only once all three exist.
      services.set_form(&form);
      form.set_observer(&services);
      // fmemopen takes a writable buffer and reads from it in place, hence a copy that stays alive
      // until the stream is closed.
      std::string text = script;
      std::FILE* in = ::fmemopen(text.data(), text.size(), "r");
      std::FILE* err = std::tmpfile();
      status = run_script(form, in, t, err);
      std::fclose(in);
      err_ = contents(err);
    }
    transcript_ = contents(out);
    return status;
  }
  // Reads from the start, since the position is at the end after writing, and closes the file, so
  // a stream can be passed here only once.
  static std::string contents(std::FILE* f) {
    std::rewind(f);
    std::string s;
    // The int keeps a 0xFF byte distinct from EOF.
    for (int c; (c = std::fgetc(f)) != EOF;) s += static_cast<char>(c);
    std::fclose(f);
    return s;
  }
  frame::FormDefinition def_;
  std::string err_;
  std::string transcript_;
};

TEST_F(RunScriptTest, StopsAtTheFirstBadLineNamingItAfterPrintingWhatCameBefore) {
  struct Case {
    std::string_view bad, err;
    std::string_view shown = {};  // what the bad line itself did before it failed
  };
  // In the "choose" case the focus has already moved into the picker by the time the entry is
  // found missing, so those two lines stay in the transcript.
  const Case cases[] = {
      {"bogus line", "script line 3: unknown gesture \"bogus\"\n"},
      {"press nosuch", "script line 3: press: unknown object nosuch\n"},
      {"press pick", "script line 3: press: pick is not a button\n"},
      {"focus go", "script line 3: focus: go is not a picker\n"},
      {"type go abc", "script line 3: type: go takes no typing\n"},
      {"choose pick absent", "script line 3: choose: no entry \"absent\" in pick\n", "focus pick\nfocus pick.lst\n"},
      {"show list go", "script line 3: show list: unknown list go\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run("# first\npress go\r\n" + std::string(c.bad) + "\npress go\n"), 2) << c.bad;
    EXPECT_EQ(err_, c.err);
    EXPECT_EQ(transcript_, "message \"go\" \"pressed\"\n" + std::string(c.shown)) << c.bad;
  }
  // Long operands are shortened in run errors too: the object name is shown bare, the missing
  // entry in quotes, each with 40 bytes and the full length.
  const std::string name(100'000, 'n');
  EXPECT_EQ(run("press " + name + "\n"), 2);
  EXPECT_EQ(err_, "script line 1: press: unknown object " + std::string(40, 'n') + "... (100000 bytes)\n");
  EXPECT_EQ(run("choose pick " + name + "\n"), 2);
  EXPECT_EQ(err_, "script line 1: choose: no entry \"" + std::string(40, 'n') + "\"... (100000 bytes) in pick\n");
}

TEST_F(RunScriptTest, RunsToTheEndOrUntilTheFormCloses) {
  // Focusing lst passes through its parent, giving two focus lines, and the lines starting with
  // "=" answer the show gestures. The bogus line after close would give status 2 if it were read,
  // so status 0 shows that the run ended at close.
  EXPECT_EQ(run("press go\nshow focus\nfocus lst\nshow list pick\nclose\nbogus\n"), 0);
  EXPECT_EQ(err_, "");
  EXPECT_EQ(transcript_,
            "message \"go\" \"pressed\"\n= focus page\nfocus pick\nfocus pick.lst\n= list pick.lst 0\nclosed\n");
}

TEST(Options, ReadsTheCommandLine) {
  auto o = core::parse_options({"datefmt", "--work", "/w", "--priv", "/p", "--batch", "-", "--audio", "x.wav"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->form, "datefmt");
  EXPECT_EQ(o->work, "/w");
  EXPECT_EQ(*o->priv, "/p");
  EXPECT_EQ(*o->batch, "-");
  EXPECT_EQ(o->audio, "x.wav");
  // Refused in turn: no form at all, an option without its value, an unknown option, and a second
  // form.
  EXPECT_FALSE(core::parse_options({}));
  EXPECT_FALSE(core::parse_options({"datefmt", "--work"}));
  EXPECT_FALSE(core::parse_options({"datefmt", "--bogus"}));
  EXPECT_FALSE(core::parse_options({"datefmt", "fieldfmt"}));
}

// --codepage, else FMTUTIL_DBF_CODEPAGE, names the code page the host is handed; check_options
// refuses a name the DBF driver does not know, naming where it came from.
TEST(Options, TheCodePageComesFromTheOptionElseTheEnvironment) {
  ::unsetenv("FMTUTIL_DBF_CODEPAGE");
  // The variable is cleared beforehand so that a value inherited from the calling shell cannot
  // decide the result.
  auto none = core::parse_options({"datefmt", "--work", "/"});
  ASSERT_TRUE(none);
  EXPECT_EQ(core::store_settings(*none).dbf_code_page, "");
  ::setenv("FMTUTIL_DBF_CODEPAGE", "IBM850", 1);
  auto env = core::parse_options({"datefmt", "--work", "/"});
  ASSERT_TRUE(env);
  EXPECT_EQ(core::store_settings(*env).dbf_code_page, "IBM850");
  EXPECT_TRUE(core::check_options(*env));
  // The variable still holds IBM850 here, so this shows that the option wins over it.
  auto opt = core::parse_options({"datefmt", "--work", "/", "--codepage", "ISO-8859-1"});
  ASSERT_TRUE(opt);
  EXPECT_EQ(core::store_settings(*opt).dbf_code_page, "ISO-8859-1");
  EXPECT_TRUE(core::check_options(*opt));
  ::setenv("FMTUTIL_DBF_CODEPAGE", "EBCDIC", 1);
  auto bad = core::parse_options({"datefmt", "--work", "/"});
  ASSERT_TRUE(bad);
  // rfind with position 0 can match only at the start, which makes this a prefix test. Parsing
  // accepted the name; check_options is what refuses it.
  EXPECT_EQ(core::check_options(*bad).message().rfind("FMTUTIL_DBF_CODEPAGE=EBCDIC: not a code page known", 0), 0u);
  ::unsetenv("FMTUTIL_DBF_CODEPAGE");
  EXPECT_FALSE(core::parse_options({"datefmt", "--codepage"}));
  EXPECT_NE(core::usage().find("--codepage NAME"), std::string::npos);
}

// A table whose count fails is shown as the error, never as a view of 0 records.
TEST(HeadlessView, ATableThatCannotBeCountedIsAnError) {
  // A store whose count fails with a message of its own, which is the text the transcript must
  // carry.
  class Uncountable final : public fu::testing::ReadOnlyStore {
   public:
    const std::vector<FieldInfo>& fields() const override { return fields_; }
    Result<uint64_t> record_count() override { return Status::error(Failure::Damaged, "the file is damaged."); }
    Result<std::vector<Value>> read_record(uint64_t /*index*/) override { return Status::error("no record"); }

   private:
    std::vector<FieldInfo> fields_;
  };
  std::FILE* out = std::tmpfile();
  {
    Transcript t(out);
    HeadlessServices services(t, nullptr);
    Uncountable table;
    services.show_table("t.dbf", table);
  }
  std::rewind(out);
  std::string shown;
  for (int c; (c = std::fgetc(out)) != EOF;) shown += static_cast<char>(c);
  std::fclose(out);
  EXPECT_EQ(shown, "error \"the file is damaged.\"\n");
}

}  // namespace
}  // namespace fu::script
