// The form window driven as a person drives it: mouse clicks and key presses on its widgets.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>
#include <fstream>
#include <map>
#include <set>

#include "fu/frame/utility.h"
#include "fu/host/store.h"
#include "test_support.h"

namespace fu::qt {
namespace {

using testing::choose_by_mouse;
using testing::click;
using testing::Desktop;
using testing::settle;
using testing::work_dir;

// A key on whatever widget holds the keyboard focus.
void key(Qt::Key k, Qt::KeyboardModifiers mods = {}) {
  settle();
  // ASSERT_NE returns from this helper only, so after a failure here the calling test goes on to
  // its next step.
  QWidget* w = QApplication::focusWidget();
  ASSERT_NE(w, nullptr) << "no widget has the keyboard focus";
  QTest::keyClick(w, k, mods);
  settle();
}

// Types a whole text into the widget that has the focus at the start. The widget is looked up
// once, so all characters go to it even if the focus moves while they are typed.
void keys(const QString& text) {
  settle();
  QWidget* w = QApplication::focusWidget();
  ASSERT_NE(w, nullptr) << "no widget has the keyboard focus";
  QTest::keyClicks(w, text);
  settle();
}

// Chooses `text` in the drop-down of the picker that has the focus with the keyboard: Alt+Down
// opens it, Up/Down move to the entry, Enter chooses.
void choose_by_keys(Desktop& d, std::string_view picker, const QString& text) {
  key(Qt::Key_Down, Qt::AltModifier);
  QListWidget* list = d.window->dropdown_of(d.object(picker));
  ASSERT_TRUE(list->isVisible()) << picker;
  auto items = list->findItems(text, Qt::MatchExactly);
  ASSERT_FALSE(items.isEmpty()) << text.toStdString();
  // The number of key presses comes from the distance between the current row and the target. With
  // the current row at 2 and the target at 0, the first loop does nothing and the second presses
  // Up twice; with no current row (-1) and target 0, one Down is enough. Both loops rely on each
  // press moving the current row.
  const int target = list->row(items.front());
  while (list->currentRow() < target) key(Qt::Key_Down);
  while (list->currentRow() > target) key(Qt::Key_Up);
  key(Qt::Key_Return);
  settle();
}

// Reads one field of every record, in record order, as display text. The function returns a value,
// so it cannot use ASSERT; a table that does not open is reported with EXPECT and gives an empty
// vector.
std::vector<std::string> column(const std::filesystem::path& table, const std::string& field) {
  auto store = open_store(table);
  EXPECT_TRUE(store) << store.status().message();
  if (!store) return {};
  // The field must exist in the table: without a match f ends at the number of fields, and the
  // read below uses it as an index.
  size_t f = 0;
  while (f < (*store)->fields().size() && (*store)->fields()[f].name != field) ++f;
  std::vector<std::string> out;
  const uint64_t records = (*store)->record_count().value();
  for (uint64_t i = 0; i < records; ++i) {
    auto r = (*store)->read_record(i);
    // A record that cannot be read still adds an entry, its error in angle brackets. The entries
    // stay in step with the record numbers, and a failed comparison shows the reason.
    out.push_back(r ? (*r)[f].display() : "<" + r.status().message() + ">");
  }
  return out;
}

// Each entry has the form in which the modal log keeps a message: the kind, then title and text in
// quotes. Tests compare the whole vector, so the order counts too.
const std::vector<std::string> kStartup = {
    "message \":Please backup your table:\" \"Be sure you want to make the changes to table you select.  The table "
    "you select will be modified directly.  You will get no further messages!\"",
    "message \"RED BOX\" \"Please fill in the appropriate information in the RED BOX before any of the buttons can "
    "be used to convert the data in your table.\""};

// Where each object of a form must be, from its object table alone: the offsets of the
// containers summed by their names, each edge at round(twips * dpi / 1440).
std::map<std::string, QRect> expected_pixels(std::span<const frame::ObjectRow> rows, Dpi dpi) {
  // Filled as the rows are read, so a container's row must come before the rows of its contents;
  // otherwise at() throws. An empty container name and Utility_Form both count as offset (0, 0).
  std::map<std::string, std::pair<int, int>> origin;  // container name -> its place on the page
  std::map<std::string, QRect> out;
  int n = 0;
  for (const frame::ObjectRow& r : rows) {
    auto [cx, cy] =
        r.container.empty() || r.container == "Utility_Form" ? std::pair(0, 0) : origin.at(std::string(r.container));
    const int x = cx + r.x, y = cy + r.y;
    origin[std::string(r.name)] = {x, y};  // a name reused by a leaf (fieldList) is never a container
    auto px = [](int t, double d) { return static_cast<int>(std::lround(t * d / 1440.0)); };
    // Width and height are differences of rounded edges, not rounded sizes, so neighbours that
    // share an edge in twips share it in pixels. At 96 dpi, x = 100 and width = 100 give edges at
    // 7 and 13 and so a width of 6, though 100 twips alone round to 7.
    const int left = px(x, dpi.x), top = px(y, dpi.y);
    // The running number keeps objects with the same name apart. The geometry test builds the same
    // keys by counting the session's objects, so both lists must have the same order.
    out[std::to_string(n++) + " " + std::string(r.name)] =
        QRect(left, top, px(x + r.width, dpi.x) - left, px(y + r.height, dpi.y) - top);
  }
  return out;
}

class EveryForm : public ::testing::TestWithParam<const char*> {};

TEST_P(EveryForm, EveryWidgetStandsWhereItsObjectTableSays) {
  Desktop d(GetParam(), work_dir(std::string("geometry_") + GetParam(), {}));
  FormWindow& w = *d.window;
  EXPECT_EQ(w.windowTitle(), "Utility Form");
  const auto& objects = d.session->form().objects();
  const auto expected = expected_pixels(d.plugin->definition().objects, w.dpi());
  // An ASSERT, because the lookups below go by position and name and would throw on the first
  // object that does not pair up.
  ASSERT_EQ(expected.size(), objects.size());
  int n = 0;
  for (const auto& o : objects) {
    const QRect want = expected.at(std::to_string(n++) + " " + o->name());
    QWidget* widget = w.widget_of(*o);
    ASSERT_NE(widget, nullptr) << o->name();
    // Only the size of the form can be compared: its widget is the window, whose place is on the
    // screen and not on a page.
    if (o->cls() == frame::ObjClass::Form) {
      EXPECT_EQ(w.size(), want.size()) << "the client area is the form's size";
      continue;
    }
    // Mapped to the window, because the expected rectangles hold summed offsets while a widget's
    // own position is relative to its parent.
    const QRect got(widget->mapTo(&w, QPoint(0, 0)), widget->size());
    const bool caption = o->cls() == frame::ObjClass::Text && o->container()->cls() == frame::ObjClass::Button;
    if (caption) {
      // A caption may grow about its centre to hold its text, never beyond its button.
      EXPECT_LE(std::abs(got.center().x() - want.center().x()), 1) << o->name();
      // QRect::center() rounds to whole pixels, so a rectangle that grows by an odd amount can
      // show a centre one pixel off: 10 to 13 gives 11, 10 to 14 gives 12.
      EXPECT_LE(std::abs(got.center().y() - want.center().y()), 1) << o->name();
      EXPECT_GE(got.width(), want.width()) << o->name();
      EXPECT_GE(got.height(), want.height()) << o->name();
      // The button's geometry is relative to its parent, while got is relative to the window.
      // Taking off the position of thePage brings got into page coordinates, which fits a button
      // placed directly on the page.
      EXPECT_TRUE(w.widget_of(*o->container())->geometry().contains(got.translated(-w.widget_of("thePage")->pos())))
          << o->name();
      const QLabel* label = qobject_cast<QLabel*>(widget);
      ASSERT_NE(label, nullptr);
      // The caption needs its natural width, but no more than the button has. With a button 70
      // wide, a hint of 40 demands 40 and a hint of 90 demands only 70.
      EXPECT_GE(got.width(), std::min(label->sizeHint().width(), w.widget_of(*o->container())->width()))
          << o->name() << ": the text is cut";
    } else {
      EXPECT_EQ(got, want) << o->name() << " in " << o->row().container;
    }
    if (o->cls() == frame::ObjClass::Text) {
      auto* label = qobject_cast<QLabel*>(widget);
      ASSERT_NE(label, nullptr) << o->name();
      EXPECT_EQ(label->text().toStdString(), o->row().text);
      const frame::Rgb c = o->row().text_color;
      EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(c.r, c.g, c.b)) << o->name();
      EXPECT_EQ(label->autoFillBackground(), o->row().background.has_value()) << o->name();
      EXPECT_EQ(QFontInfo(label->font()).pointSize(), 10);
      // QFontInfo tells the font really used. Comparing with what Arial resolves to here lets the
      // check hold on a machine that substitutes another family.
      EXPECT_EQ(QFontInfo(label->font()).family(), QFontInfo(QFont("Arial")).family());
      // The text is drawn in its colour (a style could paint over the palette).
      const QImage img = label->grab().toImage();
      // The search stops at the first pixel that has exactly the text colour. Smoothed glyph edges
      // are blends and do not count, so at least one pixel must be fully covered.
      bool drawn = false;
      for (int y = 0; y < img.height() && !drawn; ++y)
        for (int x = 0; x < img.width() && !drawn; ++x) drawn = QColor(img.pixel(x, y)) == QColor(c.r, c.g, c.b);
      EXPECT_TRUE(drawn) << o->name() << " shows no pixel in its text colour";
    }
  }
  EXPECT_EQ(w.box_color_shown(), QColor(192, 192, 192));
}

// Applies to every TEST_P of EveryForm, also those further down, so each of them runs once per
// form name.
INSTANTIATE_TEST_SUITE_P(Forms, EveryForm, ::testing::Values("datefmt", "fieldfmt", "casefmt"));

TEST(FormWindow, StackedButtonsTouchWithoutGapOrOverlap) {
  Desktop d("datefmt", work_dir("stack", {}));
  // Listed in stacking order, since the loop compares each button with the one before it.
  // QRect::bottom() is the last row inside the rectangle, hence the + 1: y = 20 and height = 30
  // give bottom 49, and the next button starts at 50. Inside this test the name hides the column()
  // helper.
  const char* column[] = {"DateConversion",  "DateConversion1", "DateConversion2", "DateConversion3",
                          "DateConversion4", "DateConversion5", "FillWithZeros"};
  for (size_t i = 1; i < std::size(column); ++i)
    EXPECT_EQ(d.window->widget_of(column[i - 1])->geometry().bottom() + 1, d.window->widget_of(column[i])->y())
        << column[i];
}

// A whole date conversion by mouse and keyboard: the table by mouse, the two fields by
// keyboard, the button by mouse; the table read back afterwards.
TEST(FormWindow, DateConversionByMouseAndKeyboard) {
  const auto work = work_dir("conversion", {"dates"});
  Desktop d("datefmt", work);
  d.open();
  EXPECT_EQ(d.modals.seen, kStartup);
  // Emptied so that the later checks see only what the conversion itself brings up.
  d.modals.seen.clear();

  choose_by_mouse(d, "tablelistbox", "dates.dbf");
  EXPECT_EQ(d.window->edit_of(d.object("tablelistbox"))->text(), "dates.dbf");
  EXPECT_EQ(d.window->box_color_shown(), QColor(255, 0, 0)) << "a table and no field";
  EXPECT_EQ(QApplication::focusWidget(), d.window->edit_of(d.object("tablelistbox")));

  key(Qt::Key_Tab);
  // The model keeps a focus of its own beside Qt's; this checks that Tab moved the model's.
  EXPECT_EQ(d.session->form().focus(), &d.object("fieldlistbox"));
  choose_by_keys(d, "fieldlistbox", "MMDDYY");
  key(Qt::Key_Tab);
  EXPECT_EQ(d.session->form().focus(), &d.object("Destination"));
  choose_by_keys(d, "Destination", "DDATE");
  EXPECT_EQ(d.window->edit_of(d.object("fieldlistbox"))->text(), "MMDDYY");
  EXPECT_EQ(d.window->edit_of(d.object("Destination"))->text(), "DDATE");
  EXPECT_FALSE(d.window->dropdown_of(d.object("Destination"))->isVisible());
  EXPECT_EQ(d.window->box_color_shown(), QColor(192, 192, 192));
  // The streamed front() is evaluated only when the check fails, and then the list has an entry.
  EXPECT_TRUE(d.modals.seen.empty()) << d.modals.seen.front();

  click(d.window->widget_of("DateConversion"));
  ASSERT_EQ(d.modals.seen.size(), 3u);
  EXPECT_EQ(d.modals.seen[0], "message \"Date error\" \"" + std::string(frame::kBlankSkipped) + "\"");
  // Only the record and field are looked for, so the rest of the message may change its wording.
  EXPECT_NE(d.modals.seen[1].find("Record 5, field DDATE"), std::string::npos) << d.modals.seen[1];
  EXPECT_EQ(d.modals.seen[2], "view \"dates.dbf\" 6");
  // The button did not take the focus.
  EXPECT_EQ(QApplication::focusWidget(), d.window->edit_of(d.object("Destination")));

  // column() opens the table anew from its path, so this checks what reached the file and not what
  // the session holds.
  EXPECT_EQ(column(work / "dates.dbf", "DDATE"),
            (std::vector<std::string>{"01/02/1999", "01/01/2001", "12/31/2029", "02/29/2000", "", "07/04/2019"}));
}

TEST(FormWindow, RefusedDropDownStaysClosed) {
  Desktop d("datefmt", work_dir("refused", {"dates"}));
  d.open();
  d.modals.seen.clear();
  click(d.window->arrow_of(d.object("fieldlistbox")));
  EXPECT_EQ(d.modals.seen, (std::vector<std::string>{"message \"No table selected\" \"You must first select a table "
                                                     "before you can select fields.\""}));
  EXPECT_FALSE(d.window->dropdown_of(d.object("fieldlistbox"))->isVisible());
  // The refusal concerns the list only: after the click the picker has the focus, both in the
  // model and in Qt.
  EXPECT_EQ(d.session->form().focus(), &d.object("fieldlistbox"));
  EXPECT_EQ(QApplication::focusWidget(), d.window->edit_of(d.object("fieldlistbox")));
}

// Typed characters go to the model one at a time; the edit line shows what the model holds.
TEST(FormWindow, TypingDeletingAndLeaving) {
  Desktop d("datefmt", work_dir("typing", {"dates"}));
  d.open();
  d.modals.seen.clear();
  QLineEdit* table = d.window->edit_of(d.object("tablelistbox"));
  click(table);
  keys("dates.dbX");
  EXPECT_EQ(table->text(), "dates.dbX");
  key(Qt::Key_Backspace);  // deletes the whole text
  EXPECT_EQ(table->text(), "");
  EXPECT_EQ(d.object("tablelistbox").shown(), "");
  keys("dates.dbf");
  EXPECT_TRUE(d.session->form().fieldArray().empty()) << "typed text is taken when the focus leaves";
  // Escape leaves the picker, and leaving is what takes the typed text as the value and fills the
  // field array.
  key(Qt::Key_Escape);
  EXPECT_EQ(d.session->form().focus(), nullptr);
  EXPECT_EQ(d.object("tablelistbox").value(), "dates.dbf");
  EXPECT_EQ(d.session->form().fieldArray().size(), 9u);

  // The field picker's keyChar handler drops every character.
  QLineEdit* field = d.window->edit_of(d.object("fieldlistbox"));
  // The table is taken by now, so this click brings no "No table selected" message; the log
  // compared below holds the keyChar handler's message alone.
  click(field);
  keys("x");
  EXPECT_EQ(d.modals.seen,
            (std::vector<std::string>{"message \"Field selection\" \"You must select a field from those listed.\""}));
  EXPECT_EQ(field->text(), "");
  EXPECT_EQ(d.object("fieldlistbox").shown(), "");

  // A click on the page leaves the picker.
  QTest::mouseClick(d.window->widget_of("thePage"), Qt::LeftButton, {}, QPoint(3, 3));
  EXPECT_EQ(d.session->form().focus(), nullptr);
}

TEST(FormWindow, KeyboardReachesButtonsWithTabAndPressesWithSpace) {
  Desktop d("datefmt", work_dir("buttons", {}));
  d.open();
  d.modals.seen.clear();
  key(Qt::Key_Backtab);  // from the page back to the last button: Exit
  key(Qt::Key_Backtab);  // the welcome button
  EXPECT_EQ(QApplication::focusWidget(), d.window->widget_of("#BUTTON11"));
  // A button holds Qt's focus while the model has none; only Qt's focus tells which button a key
  // will press.
  EXPECT_EQ(d.session->form().focus(), nullptr);
  // Space, Return and Enter must each press the button exactly once: the log is compared whole, so
  // a missing or doubled press shows.
  key(Qt::Key_Space);
  key(Qt::Key_Return);
  key(Qt::Key_Enter);
  const std::string welcome = "message \"Welcome\" \"This is a sample field formating utility.\"";
  EXPECT_EQ(d.modals.seen, (std::vector<std::string>{welcome, welcome, welcome}));
  EXPECT_EQ(QApplication::focusWidget(), d.window->widget_of("#BUTTON11"));
  key(Qt::Key_Tab);  // on to Exit, then round to the first picker
  key(Qt::Key_Tab);
  EXPECT_EQ(d.session->form().focus(), &d.object("tablelistbox"));
}

// With no table in the working directory the field pickers refuse the focus (with a message);
// Tab passes them and still reaches every button, each shown with the focus frame on it.
TEST_P(EveryForm, TabReachesEveryButtonWithAVisibleFrame) {
  Desktop d(GetParam(), work_dir(std::string("tab_") + GetParam(), {}));
  d.open();
  std::set<QWidget*> buttons;
  for (const auto& o : d.session->form().objects())
    if (o->cls() == frame::ObjClass::Button) buttons.insert(d.window->widget_of(*o));
  auto* frame_widget = d.window->findChild<QWidget*>("focus_frame");
  ASSERT_NE(frame_widget, nullptr);
  // The 3 leaves room for the pickers, of which datefmt has three. The loop allows two full
  // rounds, so it ends even if some button is never reached: 7 buttons make 10 stops and at most
  // 20 Tabs.
  const size_t stops = buttons.size() + 3;
  for (size_t i = 0; i < 2 * stops && !buttons.empty(); ++i) {
    key(Qt::Key_Tab);
    QWidget* w = QApplication::focusWidget();
    // erase() returns 0 for a picker and for a button met before, so each button is checked once,
    // on its first visit.
    if (!buttons.erase(w)) continue;
    EXPECT_TRUE(frame_widget->isVisible());
    EXPECT_EQ(frame_widget->geometry(), QRect(w->mapTo(frame_widget->parentWidget(), QPoint(0, 0)), w->size()));
    const QImage shot = d.window->grab().toImage();
    const QPoint corner = frame_widget->mapTo(d.window.get(), QPoint(1, 1));
    EXPECT_EQ(shot.pixelColor(corner), QColor(0, 84, 166)) << "the frame is not drawn on top";
  }
  EXPECT_TRUE(buttons.empty()) << buttons.size() << " buttons never reached with Tab";
}

// A screen reader names each button by its caption and each picker by the label above it.
TEST_P(EveryForm, ButtonsAndPickersHaveAccessibleNames) {
  const std::string form = GetParam();
  Desktop d(form, work_dir("a11y_" + form, {}));
  for (const auto& up : d.session->form().objects()) {
    const frame::Object& o = *up;
    // Buttons are found through their captions: a Text object directly inside a Button leads to
    // the button, and its text is the name expected there.
    if (o.cls() != frame::ObjClass::Text || !o.container() || o.container()->cls() != frame::ObjClass::Button) continue;
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(d.window->widget_of(*o.container()));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->role(), QAccessible::Button);
    EXPECT_EQ(a->text(QAccessible::Name).toStdString(), o.row().text);
    EXPECT_FALSE(a->text(QAccessible::Description).isEmpty());
  }
  std::vector<std::pair<std::string, std::string>> pickers = {
      {"tablelistbox", "Table that should be worked with:"},
      {"fieldlistbox", form == "datefmt" ? "Field1 that should be worked with:" : "Field that should be worked with:"}};
  if (form == "datefmt") pickers.emplace_back("Destination", "Destination field of modification:");
  for (const auto& [picker, label] : pickers) {
    // The name is checked on the edit line and again on the drop-down list, as each is an
    // accessible object of its own.
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(d.window->edit_of(d.object(picker)));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(QAccessible::Name).toStdString(), label) << picker;
    EXPECT_FALSE(a->text(QAccessible::Description).isEmpty()) << picker;
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(d.window->dropdown_of(d.object(picker)));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->text(QAccessible::Name).toStdString(), label) << picker;
  }
}

// The start-up messages wait for the window to be shown, and stand centred on it.
TEST(FormWindow, StartupMessagesWaitForTheWindowAndCentreOnIt) {
  Desktop d("datefmt", work_dir("startup_place", {}));
  d.window->hide();
  d.window->move(310, 170);
  d.window->open_when_placed();
  // Runs the event loop for a while, so that a form opening too early would have time to show its
  // messages.
  QTest::qWait(50);
  EXPECT_TRUE(d.modals.seen.empty()) << "the form opened before its window showed";
  d.window->show();
  // Opening follows the show through the event loop, so the count is polled until it fits or the
  // wait times out.
  QTRY_COMPARE(d.modals.seen.size(), kStartup.size());
  EXPECT_EQ(d.modals.seen, kStartup);
  const QPoint centre = d.window->frameGeometry().center();
  // The distance is |dx| + |dy|, so an offset of (2, 2) still passes and (3, 2) does not.
  for (const QPoint& c : d.modals.centres) EXPECT_LE((c - centre).manhattanLength(), 4) << c.x() << "," << c.y();
}

TEST(FormWindow, ExitButtonClosesTheWindowAndClosingTheWindowClosesTheForm) {
  {
    Desktop d("casefmt", work_dir("exit", {}));
    d.open();
    click(d.window->widget_of("#BUTTON5"));
    EXPECT_TRUE(d.session->form().is_closed());
    // The button closes the form at once, but the window may follow only through the event loop,
    // so this is polled. In the other direction, below, the form must be closed as soon as close()
    // returns.
    QTRY_VERIFY(!d.window->isVisible());
  }
  {
    Desktop d("casefmt", work_dir("close", {}));
    d.open();
    d.window->close();
    EXPECT_TRUE(d.session->form().is_closed());
  }
}

// ---- Screenshots, for a person to look at ----

TEST(FormWindow, Screenshots) {
  const auto dir = std::filesystem::path(FU_BINARY_DIR) / "screenshots";
  std::filesystem::create_directories(dir);
  for (const char* form : {"datefmt", "fieldfmt", "casefmt"}) {
    Desktop d(form, work_dir(std::string("shots_") + form, {"names"}));
    EXPECT_TRUE(d.window->grab().save(QString::fromStdString((dir / (std::string(form) + "_gray.png")).string())));
    // The model is set directly, without open() or any gesture, just to bring the red state into
    // the picture.
    d.object("box").set_color(frame::kRed);
    d.object("tablelistbox").set_value("names.dbf");
    EXPECT_TRUE(d.window->grab().save(QString::fromStdString((dir / (std::string(form) + "_red.png")).string())));
  }
  Desktop d("fieldfmt", work_dir("shots_view", {"names"}));
  d.open();
  choose_by_mouse(d, "tablelistbox", "names.dbf");
  QListWidget* list = d.window->dropdown_of(d.object("fieldlistbox"));
  click(d.window->arrow_of(d.object("fieldlistbox")));
  ASSERT_TRUE(list->isVisible());
  EXPECT_TRUE(d.window->grab().save(QString::fromStdString((dir / "fieldfmt_dropdown.png").string())));
  auto items = list->findItems("NAME", Qt::MatchExactly);
  ASSERT_FALSE(items.isEmpty());
  // visualItemRect() is in the coordinates of the viewport, so the click must go to the viewport
  // and not to the list itself.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(items.front()).center());
  settle();
  bool grabbed = false;
  // Must be set before the click, because the table view appears while the click is being handled.
  // If no view comes up, grabbed stays false and the last check fails.
  d.modals.on_view = [&](TableDialog& v) {
    grabbed = v.grab().save(QString::fromStdString((dir / "table_view.png").string()));
  };
  click(d.window->widget_of("Upercase"));
  EXPECT_TRUE(grabbed);
}

}  // namespace
}  // namespace fu::qt
