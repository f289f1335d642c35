// Undo on the form window: Ctrl+Z from the picker that holds the keyboard focus, the
// confirmation and the reply (naming the button by its caption), the menu item's text, and what
// the table is afterwards.
#include "fu/qt/undo_menu.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "fu/testing/scoped_env.h"
#include "test_support.h"

namespace fu::qt {
namespace {

using testing::Desktop;
using testing::work_dir;

std::string bytes_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void ctrl_z() {
  QCoreApplication::processEvents();
  QWidget* w = QApplication::focusWidget();
  ASSERT_NE(w, nullptr);
  QTest::keyClick(w, Qt::Key_Z, Qt::ControlModifier);
  QCoreApplication::processEvents();
}

TEST(UndoMenu, CtrlZInAPickerAsksNamingTableButtonAndTimeThenUndoes) {
  const auto work = work_dir("undo", {"names"});
  const fu::testing::ScopedEnv kept_in("FMTUTIL_UNDO_DIR", work / ".." / "undo-kept");
  const std::string original = bytes_of(work / "names.dbf");
  Desktop d("fieldfmt", work);
  d.open();
  UndoMenu menu(*d.window, d.session->form(), *d.services);
  std::vector<std::string> asked;
  bool answer = false;
  menu.confirm = [&](const QString& title, const QString& text) {
    asked.push_back(title.toStdString() + ": " + text.toStdString());
    return answer;
  };
  EXPECT_EQ(menu.item_text(), "Undo last conversion");

  d.window->choose(d.object("tablelistbox"), "names.dbf");
  d.window->choose(d.object("fieldlistbox"), "NAME");
  d.window->press(d.object("LowerCase"));
  const std::string converted = bytes_of(work / "names.dbf");
  ASSERT_NE(converted, original);
  EXPECT_EQ(menu.item_text(), "Undo last conversion of names.dbf");
  QLineEdit* edit = d.window->edit_of(d.object("fieldlistbox"));
  QTest::mouseClick(edit, Qt::LeftButton, {}, edit->rect().center());
  QCoreApplication::processEvents();
  ASSERT_EQ(QApplication::focusWidget(), edit) << "the focus is in a picker";
  d.modals.seen.clear();

  ctrl_z();  // answered No
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].rfind("Undo last conversion: Undo Lowercase of ", 0), 0u) << asked[0];
  EXPECT_NE(asked[0].find("on table \"names.dbf\"?"), std::string::npos) << asked[0];
  EXPECT_EQ(bytes_of(work / "names.dbf"), converted);
  EXPECT_TRUE(d.modals.seen.empty());

  answer = true;
  ctrl_z();
  EXPECT_EQ(bytes_of(work / "names.dbf"), original);
  ASSERT_EQ(d.modals.seen.size(), 1u);
  EXPECT_EQ(d.modals.seen[0].rfind("message \"Undo last conversion\" \"Undid Lowercase of ", 0), 0u)
      << d.modals.seen[0];
  EXPECT_EQ(menu.item_text(), "Redo last conversion of names.dbf") << "the item says what it will do";

  ctrl_z();  // the undo undone
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[2].rfind("Redo last conversion: Redo Lowercase on table \"names.dbf\"?", 0), 0u) << asked[2];
  EXPECT_EQ(bytes_of(work / "names.dbf"), converted);
  ASSERT_EQ(d.modals.seen.size(), 2u);
  EXPECT_EQ(d.modals.seen[1].rfind("message \"Redo last conversion\" \"Redid Lowercase on table \\\"names.dbf\\\"", 0),
            0u)
      << d.modals.seen[1];
  EXPECT_EQ(menu.item_text(), "Undo last conversion of names.dbf");
}

}  // namespace
}  // namespace fu::qt
