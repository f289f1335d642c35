// The DBF driver on tables as GIS tools and office suites write them: code pages named by a .cpg
// file or found in the text, xBase NULL markers, sidecar files in any case, memo writes and the
// header's year convention.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/store_memory.h"
#include "dbf/format.h"
#include "dbf/store.h"
#include "fu/host/store.h"
#include "testing/dbf_test_util.h"
#include "testing/fault_env.h"
#include "testing/sqlite_test_util.h"

namespace fu::dbf {
namespace {

namespace fs = std::filesystem;

using fu::testing::command_output;
std::string slurp(const fs::path& p) { return fu::testing::file_bytes(p); }
void spit(const fs::path& p, const std::string& bytes) { fu::testing::write_bytes(p, bytes); }

using Col = fu::testing::DbfField;

// A table of the given version, language driver id and year byte; `records` hold each record's
// bytes after its deletion flag.
std::string table_bytes(uint8_t version, uint8_t ldid, const std::vector<Col>& cols,
                        const std::vector<std::string>& records, uint8_t year = 126) {
  std::vector<std::string> whole;
  whole.reserve(records.size());
  for (const auto& r : records) whole.push_back(" " + r);
  return fu::testing::dbf_bytes(version, ldid, year, cols, whole);
}

// The NOTE memos as dbfread reads them, joined by '|'; empty when dbfread is missing.
std::string dbfread_notes(const fs::path& table) {
  const std::string py = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const std::string cmd =
      py + " -c \"import sys, dbfread; print('|'.join(r['NOTE'] for r in dbfread.DBF(sys.argv[1])))\" \"" +
      table.string() + "\" 2>&1";
  return command_output(cmd);
}

class DbfTextTest : public ::testing::Test {
 protected:
  fu::testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

// The first field's name and every record's first value ("<blank>", or "ERROR: ...").
std::vector<std::string> names_and_values(TableStore& t) {
  std::vector<std::string> out{t.fields()[0].name};
  for (Status s = t.rewind(); s && !t.at_end(); s = t.advance()) {
    auto v = t.get(0);
    out.push_back(!v ? "ERROR: " + v.status().message() : v->isblank() ? "<blank>" : v->display());
  }
  return out;
}

TEST(DbfCodePage, NamesAsCodePageFilesHoldThem) {
  struct Case {
    const char* name;
    const char* label;  // nullptr: not known
  } cases[] = {
      {"UTF-8", "UTF-8"},
      {"utf8", "UTF-8"},
      {"65001", "UTF-8"},
      {"1252", "cp1252"},
      {"ANSI 1252", "cp1252"},
      {"CP1252", "cp1252"},
      {"windows-1251", "cp1251"},
      {"88591", "ISO-8859-1"},
      {"ISO-8859-15", "ISO-8859-15"},
      {"iso8859_2", "ISO-8859-2"},
      {"437", "cp437"},
      {"OEM 866", "cp866"},
      {"850", "cp850"},
      {"KOI8-R", "KOI8-R"},
      {"950", "cp950"},
      {"1258", "cp1258"},
      {"EBCDIC", nullptr},
      {"12520", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const CodePage cp = code_page_named(c.name);
    if (!c.label) {
      EXPECT_EQ(cp.icu, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(cp.icu, nullptr) << c.name;
    EXPECT_STREQ(cp.label, c.label) << c.name;
    EXPECT_TRUE(Codec::open(cp).is_ok()) << c.name;
  }
  // Every name the table knows opens in ICU.
  for (const char* n : {"737",    "775",    "852",    "855",   "857",   "860",   "861",   "862",   "863",   "864",
                        "865",    "869",    "874",    "932",   "936",   "949",   "1250",  "1253",  "1254",  "1255",
                        "1256",   "1257",   "88593",  "88594", "88595", "88596", "88597", "88598", "88599", "885910",
                        "885913", "885914", "KOI8-U", "10000", "ASCII", "BIG5",  "GBK",   "SJIS"}) {
    const CodePage cp = code_page_named(n);
    ASSERT_NE(cp.icu, nullptr) << n;
    EXPECT_TRUE(Codec::open(cp).is_ok()) << n << ": " << Codec::open(cp).status().message();
  }
}

// Without its converter (ICU missing, say), text beyond ASCII is an error: read as "", an edit
// would write the field back blank.
TEST(DbfCodePage, WithoutItsConverterTextBeyondAsciiIsAnErrorNotBlank) {
  auto c = Codec::open(CodePage{"no-such-converter", "X"});
  ASSERT_TRUE(c.is_ok());
  EXPECT_EQ(*c->decode("plain"), "plain");
  EXPECT_FALSE(c->decode("M\xDCLLER").is_ok());
  std::string into = "kept";
  EXPECT_FALSE(c->decode_into("M\xDCLLER", into).is_ok());
  EXPECT_FALSE(c->encode("MÜLLER").is_ok());
}

TEST(DbfCodePage, WritesOnlyWhatReadsBackAndDropsACutCharacter) {
  auto utf8 = Codec::open(kUtf8);
  ASSERT_TRUE(utf8.is_ok());
  EXPECT_EQ(*utf8->decode("M\xC3\x9C"), "MÜ");
  EXPECT_EQ(*utf8->decode("ab\xC3"), "ab");  // the field's end cut "é" short
  EXPECT_EQ(*utf8->encode("STRASSE Ü"), "STRASSE \xC3\x9C");
  EXPECT_FALSE(utf8->encode("M\xEF\xBF\xBDLLER").is_ok());  // U+FFFD: bytes that were not UTF-8
  auto cp437 = Codec::open(0x01);
  ASSERT_TRUE(cp437.is_ok());
  auto mu = cp437->encode("μ");  // Greek mu: 0xE6
  ASSERT_TRUE(mu.is_ok());
  EXPECT_EQ(*mu, "\xE6");
  EXPECT_FALSE(cp437->encode("µ").is_ok());  // the micro sign maps to 0xE6 too, which reads back as mu
  EXPECT_FALSE(cp437->encode("€").is_ok());
  EXPECT_FALSE(cp437->encode("\xEF\xBF\xBD").is_ok());  // U+FFFD, what an undefined byte reads as

  struct Case {
    std::vector<std::string> texts;
    bool utf8;
  } cases[] = {
      {{"M\xC3\x9C"
        "LLER stra\xC3\x9F"
        "e"},
       true},
      {{"plain", "ascii"}, false},  // nothing beyond ASCII: cp1252
      {{"M\xDC"
        "LLER"},
       false},  // cp1252 bytes
      {{"ok \xC3\xA9",
        "M\xDC"
        "LLER"},
       false},                                     // one text that is not UTF-8 decides
      {{"ab\xC3   ", "\xC3\xA9t\xC3\xA9"}, true},  // cut by the field's width, then padding
      {{"ab\xC3x"}, false},                        // an ill-formed sequence inside
      {{"\xC0\x80"}, false},                       // overlong
      {{"\xED\xA0\x80"}, false},                   // surrogate
  };
  for (const auto& c : cases) {
    Utf8Evidence e;
    for (const auto& t : c.texts) e.add(t);
    EXPECT_EQ(e.is_utf8(), c.utf8) << c.texts[0];
  }
}

// Which code page a table's text is read in: a .cpg file (any case, any of the names GIS tools
// write) wins over the language driver; without either, the code page the user named, else valid
// UTF-8 text beyond ASCII is UTF-8.
TEST_F(DbfTextTest, ATablesCodePageComesFromItsCpgFileOrItsText) {
  const std::string utf8_name =
      "STRA\xC3\x9F"
      "E";  // "STRAßE"
  struct Case {
    const char* what;
    uint8_t ldid;
    const char* cpg_name;  // nullptr: none
    const char* cpg_text;
    std::string field_name, value;
    std::vector<std::string> want;  // field name, values; or one "!reason"
    const char* named = "";         // StoreSettings::dbf_code_page
  } cases[] = {
      {"UTF-8 text, no language driver, no .cpg",
       0,
       nullptr,
       "",
       utf8_name,
       "M\xC3\x9C"
       "LLER stra\xC3\x9F"
       "e",
       {"STRAßE", "MÜLLER straße"}},
      {"cp1252 text, no language driver",
       0,
       nullptr,
       "",
       "NAME",
       "M\xDC"
       "ller",
       {"NAME", "MÜller"}},
      {".cpg names CP437", 0, "t.cpg", "437\r\n", "NAME", "M\x9Aller", {"NAME", "MÜller"}},
      {".cpg wins over the language driver", 0x57, "t.cpg", "UTF-8", "NAME", "\xC3\xA9t\xC3\xA9", {"NAME", "été"}},
      {"upper-case .CPG, ESRI name", 0x01, "t.CPG", "ANSI 1251", "NAME", "\xCF\xF0\xE8", {"NAME", "При"}},
      {"stem and extension in other cases", 0, "T.Cpg", "\xEF\xBB\xBF 866 \n", "NAME", "\x8F\xE0\xA8", {"NAME", "При"}},
      {"an unknown .cpg name does not open",
       0,
       "t.cpg",
       "EBCDIC-XY",
       "NAME",
       "x",
       {"!\"t.cpg\" names \"EBCDIC-XY\", a code page that is not known"}},
      {"unknown language driver",
       0xEE,
       nullptr,
       "",
       "NAME",
       "x",
       {"!language driver 0xEE names a code page that is not known; a .cpg file beside the table can name its code "
        "page"}},
      {"unknown language driver, code page from .cpg", 0xEE, "t.cpg", "utf8", "NAME", "\xC3\xA9", {"NAME", "é"}},
      {"python3-dbf's utf8 (0xF0)",
       0xF0,
       nullptr,
       "",
       "NAME",
       "stra\xC3\x9F"
       "e",
       {"NAME", "straße"}},
      {"a named code page, no language driver, no .cpg",
       0,
       nullptr,
       "",
       "NAME",
       "m\x81ller",
       {"NAME", "müller"},
       "850"},
      {"a named code page wins over the text's UTF-8", 0, nullptr, "", "NAME", "\xC3\xA9", {"NAME", "Ã©"}, "1252"},
      {"the language driver wins over a named code page", 0x57, nullptr, "", "NAME", "\xE9", {"NAME", "é"}, "437"},
      {"a .cpg file wins over a named code page", 0, "t.cpg", "437", "NAME", "\x82", {"NAME", "é"}, "UTF-8"},
      {"a named code page that is not known",
       0,
       nullptr,
       "",
       "NAME",
       "x",
       {"!the code page \"EBCDIC\" named for it is not known"},
       "EBCDIC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    spit(dir_ / "t.dbf", table_bytes(0x03, c.ldid, {{c.field_name, 'C', 20}}, {c.value}));
    if (c.cpg_name) spit(dir_ / c.cpg_name, c.cpg_text);
    auto t = open_dbf(dir_ / "t.dbf", nullptr, StoreSettings{c.named});
    if (c.want[0][0] == '!') {
      ASSERT_FALSE(t.is_ok());
      EXPECT_NE(t.status().message().find(c.want[0].substr(1)), std::string::npos) << t.status().message();
      continue;
    }
    ASSERT_TRUE(t.is_ok()) << t.status().message();
    EXPECT_EQ(names_and_values(**t), c.want);
  }
}

// A table that declares no code page and is not UTF-8 is read as cp1252, assumed: an edit
// changes text of ASCII bytes only, and refuses, with the remedy, a text beyond ASCII it would
// change (its old bytes or its new ones), C fields and memos alike, whatever the change. With the
// code page named (or declared), the same assignments are made.
TEST_F(DbfTextTest, AnAssumedCodePageChangesAsciiTextOnly) {
  // cp850's "ñandú" and "straße", a text of ASCII, and one that becomes a text beyond ASCII.
  const std::vector<std::string> records = {
      "\xA4"
      "and\xA3   1",
      "stra\xE1"
      "e  1",
      "plain   1", "abc     1"};
  struct Assign {
    const char* value;  // UTF-8, as the record's new NAME
    bool assumed_ok;    // under the assumed cp1252
  };
  // The values a change makes of the records as cp1252 reads them, and as cp850 does.
  const Assign as_cp1252[] = {{"¤AND£", false}, {"STRAÁE", false}, {"PLAIN", true}, {"abç", false}};
  const Assign as_cp850[] = {{"ÑANDÚ", false}, {"STRASSE", false}, {"PLAIN", true}, {"abç", false}};
  const std::string refusal =
      "the table does not name its code page (cp1252 is only assumed), so text beyond ASCII is not changed; a .cpg "
      "file beside the table, or the --codepage option, can name it";
  struct Case {
    const char* what;
    uint8_t ldid;
    const char* named;
    const Assign* assign;
  } cases[] = {
      {"assumed cp1252", 0, "", as_cp1252},
      {"named cp850", 0, "850", as_cp850},
      {"declared cp850", 0x02, "", as_cp850},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool assumed = c.ldid == 0 && *c.named == '\0';
    spit(dir_ / "t.dbf", table_bytes(0x03, c.ldid, {{"NAME", 'C', 8}, {"N", 'N', 1}}, records));
    const std::string before = slurp(dir_ / "t.dbf");
    auto t = open_dbf(dir_ / "t.dbf", nullptr, StoreSettings{c.named});
    ASSERT_TRUE(t.is_ok()) << t.status().message();
    ASSERT_TRUE((*t)->begin_edit().is_ok());
    Status r = (*t)->rewind();
    for (size_t i = 0; r && !(*t)->at_end(); r = (*t)->advance(), ++i) {
      Status s = (*t)->set(0, Value::string(c.assign[i].value));
      if (assumed && !c.assign[i].assumed_ok) {
        EXPECT_EQ(s.message(), refusal) << i;
      } else {
        EXPECT_TRUE(s.is_ok()) << i << ": " << s.message();
      }
      // A number is written whatever the code page.
      EXPECT_TRUE((*t)->set(1, Value::number(2)).is_ok());
    }
    ASSERT_TRUE(r.is_ok());
    ASSERT_TRUE((*t)->commit().is_ok());
    const std::string after = slurp(dir_ / "t.dbf");
    const size_t at = before.size() - 1 - size_t{4} * 10;  // the first record
    if (assumed) {
      // Only the ASCII text and the numbers changed; every byte beyond ASCII is as it was.
      for (size_t k = 0; k < before.size(); ++k) {
        if (static_cast<unsigned char>(before[k]) >= 0x80) {
          EXPECT_EQ(after[k], before[k]) << k;
        }
      }
      EXPECT_EQ(after.substr(at), std::string(" \xA4"
                                              "and\xA3   2 stra\xE1"
                                              "e  2 PLAIN   2 abc     2\x1A"));
    } else {
      EXPECT_EQ(after.substr(at), std::string(" \xA5"
                                              "AND\xE9   2 STRASSE 2 PLAIN   2 ab\x87     2\x1A"));
    }
  }

  // A memo under the assumed code page: a memo beyond ASCII is neither changed nor blanked; an
  // ASCII one is changed.
  std::string dbt(512, '\0');
  dbt[0] = 3;
  dbt += std::string(
      "stra\xE1"
      "e\x1A\x1A",
      8);
  dbt.resize(1024, '\0');
  dbt += std::string("old\x1A\x1A", 5);
  dbt.resize(1536, '\0');
  spit(dir_ / "m.dbf", table_bytes(0x83, 0, {{"NOTE", 'M', 10}}, {"         1", "         2"}));
  spit(dir_ / "m.dbt", dbt);
  auto m = open_dbf(dir_ / "m.dbf");
  ASSERT_TRUE(m.is_ok()) << m.status().message();
  ASSERT_TRUE((*m)->begin_edit().is_ok());
  ASSERT_TRUE((*m)->rewind().is_ok());
  EXPECT_EQ((*m)->set(0, Value::memo("STRAÁE")).message(), refusal);
  EXPECT_EQ((*m)->set(0, Value::blank(DataType::Memo)).message(), refusal);
  ASSERT_TRUE((*m)->advance().is_ok());
  EXPECT_EQ((*m)->set(0, Value::memo("öld")).message(), refusal);
  EXPECT_TRUE((*m)->set(0, Value::memo("OLD")).is_ok());
  ASSERT_TRUE((*m)->commit().is_ok());
  ASSERT_TRUE((*m)->rewind().is_ok());
  EXPECT_EQ((*m)->get(0)->display(), "straáe");
  ASSERT_TRUE((*m)->advance().is_ok());
  EXPECT_EQ((*m)->get(0)->display(), "OLD");
}

// In a UTF-8 table a value is stored as its UTF-8 bytes; one longer than the field's bytes is
// refused, never cut inside a character; what the edit wrote reads back in the same code page.
TEST_F(DbfTextTest, AUtf8TableTakesUtf8AndKeepsItsCodePageAfterAnEdit) {
  spit(dir_ / "t.dbf", table_bytes(0x03, 0, {{"NAME", 'C', 8}},
                                   {"M\xC3\x9C"
                                    "LLER",
                                    "x"}));
  auto t = open_dbf(dir_ / "t.dbf");
  ASSERT_TRUE(t.is_ok());
  ASSERT_TRUE((*t)->begin_edit().is_ok());
  ASSERT_TRUE((*t)->rewind().is_ok());
  EXPECT_TRUE((*t)->set(0, Value::string("mÜller")).is_ok());
  Status wide = (*t)->set(0, Value::string("MÜLLERÜ"));  // 7 characters, 9 bytes
  EXPECT_EQ(wide.message(), "\"MÜLLERÜ\" does not fit the field's 8 bytes");
  ASSERT_TRUE((*t)->advance().is_ok());
  EXPECT_TRUE((*t)->set(0, Value::string("ÀÉ")).is_ok());
  ASSERT_TRUE((*t)->commit().is_ok());
  EXPECT_EQ(names_and_values(**t), (std::vector<std::string>{"NAME", "mÜller", "ÀÉ"}));
  const std::string after = slurp(dir_ / "t.dbf");
  EXPECT_EQ(after.substr(after.size() - 19, 18), " m\xC3\x9Cller  \xC3\x80\xC3\x89    ");
}

// The code page found in a table's text (no language driver, no .cpg) is remembered by the host
// for the file's state, with the index the pass over the text counted on the way: the stores of
// one file share it. A file changed in any way (here its size and modification time kept) is read
// again; the table an edit wrote keeps the edit's code page.
TEST_F(DbfTextTest, ACodePageFoundInTheTextIsKeptForTheFileAsItIs) {
  const fs::path p = dir_ / "t.dbf";
  auto bytes = [](const char* last) {
    return fu::testing::dbf_bytes(0x03, 0, 126, {{"NAME", 'C', 8}},
                                  {" M\xC3\x9C"
                                   "LLER",
                                   "*gone", std::string(" ") + last});
  };
  spit(p, bytes("y"));
  const auto memory = new_store_memory();
  auto state = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st;
  };
  auto open = [&] {
    auto t = open_store(p, OpenOptions{.memory = memory});
    EXPECT_TRUE(t.is_ok()) << t.status().message();
    return std::move(*t);
  };
  auto first = open();
  const struct stat st = state();
  CodePageMemo cp;
  ASSERT_TRUE(memory->recall_code_page(st, cp));
  EXPECT_STREQ(cp.label, "UTF-8");
  EXPECT_FALSE(cp.assumed);
  IndexMemo index;
  ASSERT_TRUE(memory->recall_index(st, index)) << "the index counted with the text";
  EXPECT_EQ(index.live, 2u);
  EXPECT_TRUE(index.has_deleted);
  EXPECT_EQ(names_and_values(*open()), (std::vector<std::string>{"NAME", "MÜLLER", "y"}));

  // Rewritten in place until its change time moves on, its size and modification time kept: the
  // last record is no longer UTF-8 ("été" in cp1252), and the whole table is cp1252, assumed.
  do {
    spit(p, bytes("\xE9t\xE9"));
  } while (state().st_ctim.tv_sec == st.st_ctim.tv_sec && state().st_ctim.tv_nsec == st.st_ctim.tv_nsec);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  ASSERT_EQ(state().st_size, st.st_size);
  auto second = open();
  EXPECT_EQ(names_and_values(*second), (std::vector<std::string>{"NAME", "MÃœLLER", "été"}));
  ASSERT_TRUE(memory->recall_code_page(state(), cp));
  EXPECT_TRUE(cp.assumed);

  // An edit of the UTF-8 table: the new file is remembered in the code page the edit wrote in.
  spit(p, bytes("y"));
  auto t = open();
  ASSERT_TRUE(t->begin_edit().is_ok());
  ASSERT_TRUE(t->rewind().is_ok());
  ASSERT_TRUE(t->set(0, Value::string("MÜLLERS")).is_ok());
  ASSERT_TRUE(t->commit().is_ok());
  ASSERT_TRUE(memory->recall_code_page(state(), cp));
  EXPECT_STREQ(cp.label, "UTF-8");
  EXPECT_EQ(names_and_values(*open()), (std::vector<std::string>{"NAME", "MÜLLERS", "y"}));
}

// A table whose code-page pass reads its parts side by side (here one for each MiB, at most 8 and
// one for each processor) decides as a pass from its first record to its last would: a UTF-8
// text or one that is not UTF-8 in any part counts, and the deletion flags of all make one index
// (the count, and a checkpoint every 1,024 live records), or none when a later part has too many
// deleted records to keep; the count and the records read are right either way.
TEST_F(DbfTextTest, TheCodePagePassInPartsDecidesAndCountsAsOnePass) {
  constexpr size_t kRecords = 140'000;  // 61 bytes each: 8.5 MB of records
  const std::string utf8 =
                        "M\xC3\x9C"
                        "LLER",
                    cp1252 = "\xE9t\xE9";
  struct Case {
    const char* what;
    std::vector<std::pair<size_t, std::string>> texts;  // records that hold other text than ASCII
    std::vector<size_t> deleted;
    size_t deleted_from = kRecords;  // and every record from here on but the last
    const char* label;
    bool assumed, counted;
    uint64_t part_bytes = 1u << 20;  // eight parts (of 17,500 records) with as many processors
  };
  const Case cases[] = {
      {"UTF-8 in the last record only",
       {{kRecords - 2, utf8}},
       {3, 2000, 17'499, 17'500, 35'000, 52'499, 69'999, 70'000, 70'001, 99'999, kRecords - 1},
       kRecords,
       "UTF-8",
       false,
       true},
      {"UTF-8 in the first half, not UTF-8 in the last record",
       {{10, utf8}, {kRecords - 2, cp1252}},
       {5},
       kRecords,
       "cp1252",
       true,
       false},
      {"not UTF-8 in the first record, UTF-8 in the second half",
       {{0, cp1252}, {100'000, utf8}},
       {},
       kRecords,
       "cp1252",
       true,
       false},
      {"UTF-8, the second of two halves deleted but for its last record",
       {{1, utf8}},
       {7},
       70'000,
       "UTF-8",
       false,
       false,
       4u << 20},
  };
  const fs::path p = dir_ / "t.dbf";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<bool> gone(kRecords, false);
    for (size_t d : c.deleted) gone[d] = true;
    for (size_t d = c.deleted_from; d + 1 < kRecords; ++d) gone[d] = true;
    std::vector<std::string> records(kRecords);
    for (size_t i = 0; i < kRecords; ++i) records[i] = std::string(gone[i] ? "*" : " ") + "r" + std::to_string(i);
    for (const auto& [at, text] : c.texts) records[at] += " " + text;
    spit(p, fu::testing::dbf_bytes(0x03, 0, 126, {{"NAME", 'C', 60}}, records));
    std::vector<size_t> live;
    std::vector<uint64_t> checkpoints;
    for (size_t i = 0; i < kRecords; ++i) {
      if (gone[i]) continue;
      if (live.size() % 1024 == 0) checkpoints.push_back(i);
      live.push_back(i);
    }

    const auto memory = new_store_memory();
    auto t = open_store(p, OpenOptions{.memory = memory, .pass_part_bytes = c.part_bytes});
    ASSERT_TRUE(t.is_ok()) << t.status().message();
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    CodePageMemo cp;
    ASSERT_TRUE(memory->recall_code_page(st, cp));
    EXPECT_STREQ(cp.label, c.label);
    EXPECT_EQ(cp.assumed, c.assumed);
    IndexMemo index;
    ASSERT_EQ(memory->recall_index(st, index), c.counted);
    if (c.counted) {
      EXPECT_EQ(index.live, live.size());
      EXPECT_EQ(index.has_deleted, live.size() < kRecords);
      EXPECT_EQ(index.checkpoints, checkpoints);
    }
    EXPECT_EQ((**t).record_count().value(), live.size());
    for (size_t k : {size_t{0}, size_t{1024}, live.size() / 2, live.size() - 2, live.size() - 1}) {
      auto v = (**t).read_record(k);
      ASSERT_TRUE(v.is_ok()) << k << ": " << v.status().message();
      const std::string name = "r" + std::to_string(live[k]);
      EXPECT_EQ((*v)[0].text().substr(0, name.size()), name) << k;
    }
  }
}

TEST_F(DbfTextTest, NullMarkersReadAsBlanks) {
  spit(dir_ / "t.dbf", table_bytes(0x03, 0x03, {{"N", 'N', 8, 2}, {"F", 'F', 6}, {"D", 'D', 8}, {"L", 'L', 1}},
                                   {std::string(22, '*') + "?", "    1.50   2.5********T"}));
  auto t = open_dbf(dir_ / "t.dbf");
  ASSERT_TRUE(t.is_ok());
  ASSERT_TRUE((*t)->rewind().is_ok());
  for (size_t i = 0; i < 4; ++i) {
    auto v = (*t)->get(i);
    ASSERT_TRUE(v.is_ok()) << i << ": " << v.status().message();
    EXPECT_TRUE(v->isblank()) << i;
  }
  auto partial = table_bytes(0x03, 0x03, {{"N", 'N', 4}}, {"1**2"});
  spit(dir_ / "p.dbf", partial);
  auto p = open_dbf(dir_ / "p.dbf");
  ASSERT_TRUE(p.is_ok());
  ASSERT_TRUE((*p)->rewind().is_ok());
  EXPECT_FALSE((*p)->get(0).is_ok());  // only a field of asterisks is the marker
}

// The year byte of the date of last update keeps its writer's convention.
TEST_F(DbfTextTest, TheLastUpdateYearKeepsItsConvention) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  for (uint8_t year : {uint8_t{99}, uint8_t{126}, uint8_t{5}}) {
    spit(dir_ / "t.dbf", table_bytes(0x03, 0x03, {{"NAME", 'C', 4}}, {"abc"}, year));
    auto t = open_dbf(dir_ / "t.dbf");
    ASSERT_TRUE(t.is_ok());
    ASSERT_TRUE((*t)->begin_edit().is_ok());
    ASSERT_TRUE((*t)->rewind().is_ok());
    ASSERT_TRUE((*t)->set(0, Value::string("ABC")).is_ok());
    ASSERT_TRUE((*t)->commit().is_ok());
    const int want = year < 100 ? (tm.tm_year + 1900) % 100 : tm.tm_year;
    EXPECT_EQ(static_cast<uint8_t>(slurp(dir_ / "t.dbf")[1]), want) << int{year};
  }
}

// A changed memo goes to new blocks at the end of the memo file; the blocks before stay byte
// for byte; a rolled-back edit leaves the memo file exactly as it was.
TEST_F(DbfTextTest, MemoWritesAppendBlocksAndRollBackCleanly) {
  struct Case {
    const char* what;
    uint8_t version;
    const char* memo_name;
    std::string memo;     // the memo file: header and one memo "old" at block 1
    std::string pointer;  // record bytes pointing at block 1
    int width;
  };
  std::string dbt3(512, '\0');
  dbt3[0] = 2;
  dbt3 += std::string("old\x1A\x1A", 5);
  dbt3.resize(1024, '\0');
  std::string dbt4(64, '\0');
  dbt4[0] = 2;
  dbt4[20] = 64;  // block size 64
  dbt4 += std::string("\xFF\xFF\x08\x00\x0B\x00\x00\x00old", 11);
  dbt4.resize(128, '\0');
  std::string dbt4_512(512, '\0');
  dbt4_512[0] = 2;
  dbt4_512 += std::string("\xFF\xFF\x08\x00\x0B\x00\x00\x00old", 11);
  dbt4_512.resize(1024, '\0');
  std::string fpt(512, '\0');
  fpt[3] = 9;  // next free block 9 (BE), block size 64 (BE at 6)
  fpt[7] = 64;
  fpt += std::string("\0\0\0\x01\0\0\0\x03old", 11);
  fpt.resize(576, '\0');
  const Case cases[] = {
      {"level 3 .dbt", 0x83, "t.dbt", dbt3, "         1", 10},
      {"level 4 .dbt", 0x8B, "t.DBT", dbt4, "0000000001", 10},
      {"level 4 .dbt, 512-byte blocks", 0x8B, "t.dbt", dbt4_512, "0000000001", 10},
      {"FoxPro .fpt", 0xF5, "t.FPT", fpt, std::string("\x08\0\0\0", 4), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const fs::path table = dir_ / "t.dbf", memo = dir_ / c.memo_name;
    spit(table, table_bytes(c.version, 0x03, {{"NOTE", 'M', c.width}}, {c.pointer, c.pointer}));
    spit(memo, c.memo);
    // Where dbfread reads the memos as they were (level 3 and FoxPro; it reads level 4 memos
    // with 512-byte blocks and past their length), it must read the new ones too.
    const bool dbfread_reads = dbfread_notes(table) == "old|old\n";
    for (bool keep : {false, true}) {
      auto t = open_dbf(table);
      ASSERT_TRUE(t.is_ok()) << t.status().message();
      ASSERT_TRUE((*t)->begin_edit().is_ok());
      ASSERT_TRUE((*t)->rewind().is_ok());
      ASSERT_EQ((*t)->get(0)->display(), "old");
      ASSERT_TRUE((*t)->set(0, Value::memo("OLD")).is_ok());
      EXPECT_EQ((*t)->get(0)->display(), "OLD");
      ASSERT_TRUE((*t)->advance().is_ok());
      ASSERT_TRUE((*t)->set(0, Value::memo("old")).is_ok());  // unchanged: no new block
      if (!keep) {
        (*t)->rollback();
        EXPECT_EQ(slurp(memo), c.memo);
        continue;
      }
      ASSERT_TRUE((*t)->commit().is_ok());
    }
    const std::string after = slurp(memo);
    ASSERT_GT(after.size(), c.memo.size());
    EXPECT_EQ(after.substr(4, c.memo.size() - 4), c.memo.substr(4));
    auto t = open_dbf(table);
    ASSERT_TRUE(t.is_ok());
    ASSERT_TRUE((*t)->rewind().is_ok());
    EXPECT_EQ((*t)->get(0)->display(), "OLD");
    ASSERT_TRUE((*t)->advance().is_ok());
    EXPECT_EQ((*t)->get(0)->display(), "old");
    if (dbfread_reads) {
      EXPECT_EQ(dbfread_notes(table), "OLD|old\n");
    }

    // A write to the memo file that fails ends the edit: table and memo file stay as they were.
    const std::string table_now = slurp(table), memo_now = slurp(memo);
    for (int fail_at : {0, 1, 2, 3, 4}) {  // every write and fsync this edit makes, memo file's included
      testing::FaultEnv env(testing::FaultEnv::nth(fail_at, ENOSPC, {"pwrite", "copy_file_range", "fsync"}));
      auto f = open_store(table, OpenOptions{.env = &env});
      ASSERT_TRUE(f.is_ok());
      ASSERT_TRUE((*f)->begin_edit().is_ok());
      Status r = (*f)->rewind();
      for (; r && !(*f)->at_end(); r = (*f)->advance()) (void)(*f)->set(0, Value::memo("new"));
      if (r) r = (*f)->commit();
      EXPECT_FALSE(r.is_ok()) << fail_at;
      EXPECT_NE(r.message().find("the disk is full"), std::string::npos) << r.message();
      EXPECT_FALSE((*f)->editing());
      EXPECT_EQ(slurp(table), table_now) << fail_at;
      EXPECT_EQ(slurp(memo), memo_now) << fail_at;
    }
  }
}

}  // namespace
}  // namespace fu::dbf
