// Every form's object table as the plug-in delivers it, row by row: name, class, container,
// geometry in twips, text and colour. Colours: a box or picker's colour; a text's colour, then
// "on" its background when it has one.
#include <gtest/gtest.h>

#include <sstream>

#include "fu/core/session.h"

namespace fu {
namespace {

// Each row is one object, in the order the form lists them, and the comparison is exact to the
// character. Positions count from the container's corner, not the form's: #TEXT6 at 421,177 sized
// 312 by 216 sits centred in #BUTTON5, as 2*421+312 is 1154 of its 1155 width and 2*177+216 is its
// 570 height. The name fieldList occurs twice here, and only the container column tells the two
// rows apart.
const char* const kDatefmt = R"(
Utility_Form|Form||0,0,10644,4428|Utility Form|
thePage|Page|Utility_Form|0,0,10650,4425||
#BUTTON5|Button|thePage|9307,3674,1155,570||
#TEXT6|Text|#BUTTON5|421,177,312,216|Exit|Red
DateConversion|Button|thePage|118,399,2490,507||
#TEXT8|Text|DateConversion|129,145,2232,216|Date from String (mmddyy)|Black
box|Box|thePage|3708,207,6885,1992||Gray
tablelistbox|Field|box|120,555,3360,330||Gray
tableList|List|tablelistbox|3093,12,255,306||
#TEXT28|Text|box|120,165,3345,330|Table that should be worked with:|Black
#TEXT29|Text|box|3810,165,2925,330|Field1 that should be worked with:|Black
fieldlistbox|Field|box|3810,555,2910,330||Gray
fieldList|List|fieldlistbox|2643,12,255,306||
#TEXT9|Text|box|3810,1155,2925,330|Destination field of modification:|Black
Destination|Field|box|3810,1545,2910,330||Gray
fieldList|List|Destination|2643,12,255,306||
#BUTTON11|Button|thePage|7282,3569,1590,735||
#TEXT15|Text|#BUTTON11|123,259,1344,216|Formating Utility|Black on Gray
DateConversion1|Button|thePage|118,906,2490,507||
#TEXT13|Text|DateConversion1|129,145,2232,216|Date from String (ddmmyy)|Black
DateConversion2|Button|thePage|118,1413,2490,507||
#TEXT14|Text|DateConversion2|129,145,2232,216|Date from String (yymmdd)|Black
DateConversion3|Button|thePage|118,1920,2490,507||
#TEXT19|Text|DateConversion3|129,145,2232,216|Date from String (yyddmm)|Black
DateConversion4|Button|thePage|118,2427,2490,507||
#TEXT21|Text|DateConversion4|81,145,2328,216|Date from String (yy/dd/mm)|Black
DateConversion5|Button|thePage|118,2934,2490,507||
#TEXT23|Text|DateConversion5|81,145,2328,216|Date from String (yy/mm/dd)|Black
FillWithZeros|Button|thePage|118,3441,3486,507||
#TEXT25|Text|FillWithZeros|291,145,2904,216|Fill with leading zeros(6 digits total)|Black
)";

// Names don't tell what a button is for: LowerCase2 carries the caption "Round to 2 digits".
// Captions are matched as spelled, so "Formating" has to stay as it is unless the plug-in's text
// changes with it.
const char* const kFieldfmt = R"(
Utility_Form|Form||0,0,10644,4428|Utility Form|
thePage|Page|Utility_Form|0,0,10650,4425||
Upercase|Button|thePage|142,1022,2490,507||
#TEXT4|Text|Upercase|783,145,924,216|Uppercase|Black
#BUTTON5|Button|thePage|9307,3674,1155,570||
#TEXT6|Text|#BUTTON5|421,177,312,216|Exit|Black
LowerCase|Button|thePage|142,183,2490,507||
#TEXT8|Text|LowerCase|783,145,924,216|Lowercase|Black
box|Box|thePage|3660,255,6885,1080||Gray
tablelistbox|Field|box|120,555,3360,330||Gray
tableList|List|tablelistbox|3093,12,255,306||
#TEXT28|Text|box|120,165,3345,330|Table that should be worked with:|Black
#TEXT29|Text|box|3810,165,2925,330|Field that should be worked with:|Black
fieldlistbox|Field|box|3810,555,2910,330||Gray
fieldList|List|fieldlistbox|2643,12,255,306||
#BUTTON11|Button|thePage|7282,3569,1590,735||
#TEXT15|Text|#BUTTON11|123,259,1344,216|Formating Utility|Red
LowerCase1|Button|thePage|142,1861,2490,507||
#TEXT19|Text|LowerCase1|177,145,2136,216|First character uppercase|Black
LowerCase2|Button|thePage|142,2700,2490,507||
#TEXT21|Text|LowerCase2|543,145,1404,216|Round to 2 digits|Black
LowerCase3|Button|thePage|142,3539,2490,507||
#TEXT23|Text|LowerCase3|261,145,1968,216|int ((x*100)+0.5)/100.00|Black
)";

// Close to the fieldfmt table but not interchangeable with it: the lists here are at 3090,15 and
// 300 high, against 3093,12 and 306 there.
const char* const kCasefmt = R"(
Utility_Form|Form||0,0,10620,4425|Utility Form|
thePage|Page|Utility_Form|0,0,10650,4425||
Upercase|Button|thePage|322,1455,2490,735||
#TEXT4|Text|Upercase|780,247,930,240|Uppercase|Black
#BUTTON5|Button|thePage|9307,3674,1155,570||
#TEXT6|Text|#BUTTON5|405,165,345,240|Exit|Black
LowerCase|Button|thePage|322,315,2490,735||
#TEXT8|Text|LowerCase|780,247,930,240|Lowercase|Black
box|Box|thePage|3660,255,6885,1080||Gray
tablelistbox|Field|box|120,555,3360,330||Gray
tableList|List|tablelistbox|3090,15,255,300||
#TEXT12|Text|box|120,165,3345,330|Table that should be worked with:|Black
#TEXT13|Text|box|3810,165,2925,330|Field that should be worked with:|Black
fieldlistbox|Field|box|3810,555,2910,330||Gray
fieldList|List|fieldlistbox|2640,15,255,300||
#BUTTON16|Button|thePage|7282,3569,1590,735||
#TEXT17|Text|#BUTTON16|82,247,1425,240|Formating Utility|Red
LowerCase1|Button|thePage|322,2595,2490,735||
#TEXT19|Text|LowerCase1|135,247,2220,240|First character uppercase|Black
)";

// Formats one object as a line of the tables above, without the line end, which the caller adds.
std::string row(const frame::Object& o) {
  const frame::ObjectRow& s = o.row();
  std::ostringstream r;
  r << s.name << '|' << frame::class_name(s.cls) << '|' << s.container << '|' << s.x << ',' << s.y << ',' << s.width
    << ',' << s.height << '|' << s.text << '|';
  // A text is described by its text colour, which is printed in every case, and by its background
  // only if set: "Black on Gray" for #TEXT15 of datefmt, plain "Red" for #TEXT6. Any other class
  // prints its own colour or nothing, so an uncoloured button's row ends in a bare '|'.
  if (s.cls == frame::ObjClass::Text) {
    r << frame::color_name(s.text_color);
    if (s.background) r << " on " << frame::color_name(*s.background);
  } else if (s.color) {
    r << frame::color_name(*s.color);
  }
  return r.str();
}

// Services that do nothing, so that a session can be built in a test without dialogs, beeps or
// sound.
struct NoServices : Services {
  void msg_info(std::string_view, std::string_view) override {}
  void error_show(std::string_view) override {}
  void beep() override {}
  void sound(int, int) override {}
  void play_cue(const std::filesystem::path&) override {}
  void show_table(std::string_view, TableStore&) override {}
};

TEST(FormTables, EveryRowAsDesigned) {
  const std::pair<const char*, const char*> forms[] = {
      {"datefmt", kDatefmt}, {"fieldfmt", kFieldfmt}, {"casefmt", kCasefmt}};
  for (auto [name, expected] : forms) {
    // The three forms share the assertions below; this puts the form's name in a failure's output.
    SCOPED_TRACE(name);
    auto plugin = core::Plugin::load(name, FU_PLUGIN_DIR);
    // Must come before the dereference of the plug-in below. A failed load leaves the whole test,
    // so the forms after it go unchecked, while a table mismatch further down lets the loop go on.
    ASSERT_TRUE(plugin) << plugin.status().message();
    NoServices services;
    // Declared after the plug-in and the services it is built from, so it is destroyed before them
    // at the end of each pass.
    core::Session session(**plugin, services, "/tmp", "/tmp");
    // The expected tables are raw strings that begin with a line break right after the opening
    // parenthesis, hence the one here.
    std::string actual = "\n";
    for (const auto& o : session.form().objects()) actual += row(*o) + "\n";
    EXPECT_EQ(actual, expected);
    // Containers hold what the rows say, in the rows' order.
    const frame::Object* box = session.form().find("box");
    ASSERT_NE(box, nullptr);
    // In all three tables tablelistbox is the first row whose container is box.
    EXPECT_EQ(box->children().front()->name(), "tablelistbox");
  }
}

TEST(FormTables, DateFormHasTwoDistinctFieldLists) {
  auto plugin = core::Plugin::load("datefmt", FU_PLUGIN_DIR);
  ASSERT_TRUE(plugin);
  NoServices services;
  core::Session session(**plugin, services, "/tmp", "/tmp");
  // A dotted path picks one of two objects with the same name by its container. The second path is
  // spelled in other case than the rows (Destination, fieldList), so this also pins that lookup
  // ignores case.
  frame::Object* a = session.form().find("fieldlistbox.fieldList");
  frame::Object* b = session.form().find("destination.FIELDLIST");
  // Without this, one missing list would still count as different from the other.
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  // The bare name fits both lists, and the lookup has to give null instead of picking one.
  EXPECT_EQ(session.form().find("fieldList"), nullptr);
}

TEST(Plugins, RefusesWhatIsNotAFormPluginOfThisBuild) {
  struct Case {
    const char* form;
    std::string_view why;  // a part of the refusal
  };
  // The form may be a bare name or a path to a file. The last text holds this build's own layout
  // number, 3, so a change of the entry layout has to change it here too.
  const Case cases[] = {
      {"nosuchform", "not found"},
      {FU_PLUGIN_DIR "/backup.wav", "does not load"},
      {FOREIGN_OTHER_BUILD, "comes from another build (\"fmtutil 0.1; GNU 12.2.0 C++20; another build\", this is"},
      {FOREIGN_OLD_LAYOUT, "plug-in entry layout 2, expected 3"},
  };
  for (const Case& c : cases) {
    auto p = core::Plugin::load(c.form, FU_PLUGIN_DIR);
    // Stops before the status of a load that succeeded is read for a refusal.
    ASSERT_FALSE(p) << c.form;
    EXPECT_NE(p.status().message().find(c.why), std::string::npos) << p.status().message();
  }
  // This build's own plug-ins say this build.
  auto own = core::Plugin::load("casefmt", FU_PLUGIN_DIR);
  // Shows that the refusals above don't come from a loader that refuses everything.
  EXPECT_TRUE(own) << own.status().message();
}

TEST(Plugins, TakesTheSoundModuleOfThisBuildAlone) {
  const std::filesystem::path wav = std::filesystem::temp_directory_path() / "form_tables_test_sound.wav";
  // Same backend and output file as the load below; only the module's directory differs, so the
  // refusal is down to the module found there.
  auto foreign = core::load_player(sound::Backend::File, wav, FOREIGN_SOUND_DIR);
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.status().message().find("is not the sound module of this build"), std::string::npos)
      << foreign.status().message();
  auto own = core::load_player(sound::Backend::File, wav, FU_PLUGIN_DIR);
  ASSERT_TRUE(own) << own.status().message();
  own->reset();  // the player writes its file as it closes
  // Removed only after the reset above: the other way round, closing the player would write the
  // file again and leave it behind. A missing file is no error to this call, so the test doesn't
  // prove that one was written.
  std::filesystem::remove(wav);
}

}  // namespace
}  // namespace fu
