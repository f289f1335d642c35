// The event model and the list rules, on a small form of its own.
#include "fu/frame/form.h"

#include <gtest/gtest.h>

#include "fu/frame/utility.h"

namespace fu::frame {
namespace {

// Serves as both the host's services and the form's observer and writes to a single log, so a test
// can check the order of calls across the two. Observer calls not overridden here, such as
// value_changed, leave no line.
struct Recorder : Services, FormObserver {
  std::vector<std::string> lines;
  void msg_info(std::string_view title, std::string_view) override { lines.push_back("message " + std::string(title)); }
  void error_show(std::string_view t) override { lines.push_back("error " + std::string(t)); }
  void beep() override { lines.push_back("beep"); }
  void sound(int hz, int) override { lines.push_back("tone " + std::to_string(hz)); }
  void play_cue(const std::filesystem::path& p) override { lines.push_back("sound " + p.filename().string()); }
  void show_table(std::string_view n, TableStore&) override { lines.push_back("view " + std::string(n)); }
  void box_color(Object&, Rgb c) override { lines.push_back("box " + color_name(c)); }
  void focus_changed(Object* o) override { lines.push_back("focus " + (o ? o->path() : std::string("page"))); }
  void closed() override { lines.push_back("closed"); }
};

// Containers come before their contents, as the Form constructor requires. Two lists share the
// name fieldList, so the bare name is ambiguous and a path is needed; list3 is unique.
constexpr ObjectRow kObjects[] = {
    {"F", ObjClass::Form, "", 0, 0, 100, 100},
    {"page", ObjClass::Page, "F", 0, 0, 100, 100},
    {"box", ObjClass::Box, "page", 0, 0, 50, 50, "", kGray},
    {"one", ObjClass::Field, "box", 0, 0, 10, 10},
    {"fieldList", ObjClass::List, "one", 0, 0, 1, 1},
    {"two", ObjClass::Field, "box", 0, 0, 10, 10},
    {"fieldList", ObjClass::List, "two", 0, 0, 1, 1},
    {"three", ObjClass::Field, "box", 0, 0, 10, 10},
    {"list3", ObjClass::List, "three", 0, 0, 1, 1},
    {"go", ObjClass::Button, "page", 0, 0, 1, 1},
};

// What each handler of the test form does is set per test through these switches.
struct Behaviour {
  bool refuse_one = false;        // one.canArrive: CanNotArrive
  bool disable_only_one = false;  // one.canArrive: disabledefault alone
  bool refuse_list = false;       // one.fieldList.canArrive: CanNotArrive
  bool drop_keys = false;         // two.keyChar: disabledefault
  std::string redirect_from;      // "canArrive", "depart" or "keyChar": moveto(three)
};

class EventModelTest : public ::testing::Test {
 protected:
  // The bindings are made before the form, which resolves them in its constructor and keeps
  // pointers to the handlers. The handlers read b_ when they run, so a test can change the
  // switches after the form is built.
  EventModelTest() {
    def_.name = "test";
    def_.objects = kObjects;
    def_.on("one", EventName::CanArrive, [this](Event& e) {
      if (b_.refuse_one) e.eventInfo.setErrorCode(ErrorCode::CanNotArrive);
      if (b_.disable_only_one) e.disabledefault();
      if (b_.redirect_from == "canArrive") e.form["three"].moveto();
    });
    // Bound by path: the bare name would match two lists, find would return null and the
    // constructor would throw.
    def_.on("one.fieldList", EventName::CanArrive, [this](Event& e) {
      if (b_.refuse_list) {
        e.disabledefault();
        e.eventInfo.setErrorCode(ErrorCode::CanNotArrive);
      }
    });
    def_.on("one", EventName::Depart, [this](Event& e) {
      rec_.lines.push_back("depart one");
      if (b_.redirect_from == "depart") e.form["three"].moveto();
    });
    def_.on("two", EventName::KeyChar, [this](Event& e) {
      if (b_.drop_keys) e.disabledefault();
      if (b_.redirect_from == "keyChar") e.form["three"].moveto();
    });
    def_.on("two", EventName::NewValue, [this](Event& e) { rec_.lines.push_back("newValue " + e.self.value()); });
    form_ = std::make_unique<Form>(def_, host_, "/x/test.so");
    form_->set_observer(&rec_);
  }
  Form& f() { return *form_; }

  // The order of these members matters: host_ is given rec_, and form_ uses the members above it,
  // so it comes last and is destroyed first.
  Behaviour b_;
  Recorder rec_;
  Host host_{rec_, "/tmp", "/tmp"};
  FormDefinition def_;
  std::unique_ptr<Form> form_;
};

// "box.one.fieldList" reaches the same list as "one.fieldList", while "two.list3" finds nothing
// because list3 lies in three. Filling one list must leave its namesake empty.
TEST_F(EventModelTest, NamesMatchWithoutRegardToCaseAndPathsTellSameNamedListsApart) {
  EXPECT_EQ(f().find("ONE"), &f()["one"]);
  EXPECT_EQ(f().find("fieldList"), nullptr) << "two lists bear the name";
  Object* a = f().find("one.fieldList");
  Object* b = f().find("TWO.FIELDLIST");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(f().find("box.one.fieldList"), a);
  EXPECT_EQ(f().find("two.list3"), nullptr);
  fill_list(*a, {"x", "y"}, true);
  EXPECT_EQ(b->count(), 0);
}

TEST_F(EventModelTest, CanNotArriveKeepsTheFocusWhereItWas) {
  // The focus starts on two, so the test would also catch a refusal that cleared the focus instead
  // of keeping it.
  f().focus_into(f()["two"]);
  b_.refuse_one = true;
  f().focus_into(f()["one"]);
  EXPECT_EQ(f().focus(), &f()["two"]);
}

// The default of canArrive does nothing, so disabling it refuses nothing; the error code is what
// stops the focus.
TEST_F(EventModelTest, DisabledefaultAloneLetsTheFocusArrive) {
  b_.disable_only_one = true;
  f().focus_into(f()["one"]);
  EXPECT_EQ(f().focus(), &f()["one"]);
}

TEST_F(EventModelTest, RefusedListKeepsTheDropDownClosed) {
  b_.refuse_list = true;
  f().drop(f()["one"]);
  EXPECT_EQ(f().focus(), &f()["one"]) << "the picker took the focus, its list did not";
  EXPECT_TRUE(f().choose(f()["one"], "anything")) << "a refused drop-down chooses nothing";
  EXPECT_EQ(f()["one"].value(), "");
}

TEST_F(EventModelTest, DroppedCharacterNeverReachesTheValue) {
  b_.drop_keys = true;
  f().type(f()["two"], "ab");
  f().leave();
  EXPECT_EQ(f()["two"].value(), "");
  b_.drop_keys = false;
  f().type(f()["two"], "cd");
  EXPECT_EQ(f()["two"].shown(), "cd");
  EXPECT_EQ(f()["two"].value(), "") << "typed text becomes the value when the focus leaves";
  f().leave();
  EXPECT_EQ(f()["two"].value(), "cd");
  // Leaving raises depart, whose default takes the text and raises newValue, all before the focus
  // changes. So newValue is the line before the last.
  EXPECT_EQ(rec_.lines.back(), "focus page");
  EXPECT_EQ(rec_.lines[rec_.lines.size() - 2], "newValue cd");
}

TEST_F(EventModelTest, MovetoWinsOverTheUsersTarget) {
  for (std::string from : {"canArrive", "depart"}) {
    SCOPED_TRACE(from);
    // Each round starts without a focus. The depart round first puts the focus on one, then heads
    // for two, so that leaving one triggers the redirect. The switch is cleared at the end, or the
    // next round's move into one would be diverted too.
    f().leave();
    if (from == "depart") f().focus_into(f()["one"]);
    b_.redirect_from = from;
    f().focus_into(from == "depart" ? f()["two"] : f()["one"]);
    EXPECT_EQ(f().focus(), &f()["three"]);
    b_.redirect_from.clear();
  }
  f().focus_into(f()["two"]);
  b_.redirect_from = "keyChar";
  f().type(f()["two"], "z");
  EXPECT_EQ(f().focus(), &f()["three"]);
}

// Dropping the list stays within the picker, so no depart is logged. Leaving from the open list
// then departs the picker itself, once.
TEST_F(EventModelTest, DepartRunsOnLeavingAPickerButNotOnOpeningItsList) {
  f().focus_into(f()["one"]);
  f().drop(f()["one"]);
  EXPECT_EQ(f().focus(), f().find("one.fieldList"));
  EXPECT_EQ(std::count(rec_.lines.begin(), rec_.lines.end(), "depart one"), 0);
  f().leave();
  EXPECT_EQ(std::count(rec_.lines.begin(), rec_.lines.end(), "depart one"), 1);
}

TEST_F(EventModelTest, ListRules) {
  Object& list = f()["three.list3"];
  list.set_selection(1);  // one past the end of an empty list adds an empty entry
  EXPECT_EQ(list.entries(), std::vector<std::string>{""});
  EXPECT_EQ(list.selection(), 1);
  // The fill replaces the empty entry added above rather than adding after it.
  fill_list(list, {"A", "B", "C"}, false);
  EXPECT_EQ(list.entries(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(list.selection(), 3) << "without selecting the first, the last entry stays current";
  list.set_selection(1);
  EXPECT_EQ(list.list_value(), "A");
  list.set_selection(7);  // neither an entry nor one past the end: nothing changes
  EXPECT_EQ(list.count(), 3);
  list.set_count(0);
  EXPECT_EQ(list.count(), 0);
  EXPECT_EQ(list.selection(), 0);
}

TEST_F(EventModelTest, ChoosingSetsTheValueRaisesNewValueAndReturnsTheFocus) {
  fill_list(f()["two.fieldList"], {"X", "Y"}, true);
  // The failed choice of Z leaves the list open with the focus in it, so the next call looks up Y
  // without dropping the list again.
  EXPECT_FALSE(f().choose(f()["two"], "Z"));
  EXPECT_TRUE(f().choose(f()["two"], "Y"));
  EXPECT_EQ(f()["two"].value(), "Y");
  EXPECT_EQ(f().focus(), &f()["two"]);
  EXPECT_NE(std::find(rec_.lines.begin(), rec_.lines.end(), "newValue Y"), rec_.lines.end());
}

// The log is compared whole: building the form raises no event, and the attempted move after
// closing must add no line after "closed".
TEST_F(EventModelTest, NothingRunsAfterTheFormCloses) {
  f().close();
  f().focus_into(f()["one"]);
  EXPECT_EQ(f().focus(), nullptr);
  EXPECT_EQ(rec_.lines, std::vector<std::string>{"closed"});
}

}  // namespace
}  // namespace fu::frame
