/*
 * Gives the Qt tests emptied working directories, a whole form window to drive with the mouse, and
 * a watcher that answers the windows a form opens. The watcher polls from a timer, which also
 * fires in the nested event loop of a modal window. A test can therefore make a call that blocks
 * on a dialog and read afterwards, in `seen`, what was shown. Most failures here are recorded as
 * test failures and the helper goes on; a plugin that does not load throws.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QListWidget>
#include <QTest>
#include <cstdlib>

#include "fu/script/driver.h"

namespace fu::qt::testing {

// The same name gives the same directory, emptied again, so tests that run at the same time must
// not share one. With no `sets` the script is not run and only `priv` is made, which Desktop hands
// to its session.
std::filesystem::path work_dir(const std::string& name, const std::vector<std::string>& sets) {
  std::filesystem::path dir = std::filesystem::path(FU_BINARY_DIR) / "qt_test_work" / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "priv");
  if (!sets.empty()) {
    std::string cmd = "/usr/bin/python3 '" FU_SOURCE_DIR "/tests/make_tables.py' '" + dir.string() + "'";
    for (const std::string& s : sets) cmd += " " + s;
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "make_tables.py failed: " << cmd;
  }
  return dir;
}

ModalWatcher::ModalWatcher() {
  // At every pass of the event loop, so that a progress window is seen at the first update it
  // shows (a period would leave that to the timer's phase, and a fast scan would pass it by).
  timer_.setInterval(0);
  QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
  timer_.start();
}

// Deals with one window at a time: the active modal one, else a visible progress window. The kind
// is told by type for a box or a view, and by the "stop" button for progress.
void ModalWatcher::poll() {
  QWidget* m = QApplication::activeModalWidget();
  if (!m) {
    // The progress window is not modal: a top-level window with a Stop button.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible() && w->findChild<QPushButton*>("stop", Qt::FindDirectChildrenOnly)) m = w;
  }
  if (!m || !m->isVisible()) return;
  if (auto* box = qobject_cast<QMessageBox*>(m)) {
    centres.push_back(box->frameGeometry().center());
    const std::string choice = answer ? answer(*box) : std::string();
    // The choice is compared with the object name and the text as stored, "&" included. If it fits
    // no button the test fails, but the box is still closed below, so the code waiting on it goes
    // on.
    if (!choice.empty()) {
      for (QAbstractButton* b : box->buttons())
        if (b->objectName().toStdString() == choice || b->text().toStdString() == choice) {
          // Recorded before the click, so that this line stands ahead of the lines for windows the
          // click leads to.
          seen.push_back("message " + script::quote(box->windowTitle().toStdString()) + " " +
                         script::quote(box->text().toStdString()) + " -> " + choice);
          b->click();
          return;
        }
      ADD_FAILURE() << "no button " << choice << " in " << box->text().toStdString();
    }
    if (box->icon() == QMessageBox::Warning) {
      seen.push_back("error " + script::quote(box->text().toStdString()));
    } else {
      seen.push_back("message " + script::quote(box->windowTitle().toStdString()) + " " +
                     script::quote(box->text().toStdString()));
    }
    box->done(QMessageBox::Ok);
  } else if (auto* view = dynamic_cast<TableDialog*>(m)) {
    // A view shown while its count is taken: the line gives the count once it is known; a count
    // that fails closes the view itself (and the host shows the error).
    if (!QTest::qWaitFor([view] { return view->counted(); }, 20000)) ADD_FAILURE() << "the view's count never came";
    // Nothing is added to `seen` and `on_view` is not called for a failed count.
    if (view->count_failed()) return;
    seen.push_back("view " + script::quote(view->name().toStdString()) + " " +
                   std::to_string(view->model()->record_count()));
    if (on_view) on_view(*view);
    view->reject();
  } else if (auto* stop = m->findChild<QPushButton*>("stop")) {
    // A progress window stays up over many polls; the property on the window itself limits it to
    // one line and one answer. It is set before `on_progress`, which may run events.
    if (m->property("answered").toBool()) return;
    m->setProperty("answered", true);
    auto* label = m->findChild<QLabel*>();
    seen.push_back("progress " + script::quote(m->windowTitle().toStdString()) + " " +
                   (label ? label->text().toStdString() : std::string()));
    if (on_progress) on_progress(*m);
    if (stop_progress) QTest::mouseClick(stop, Qt::LeftButton);
  }
}

// Each part is built on the one before: the session refers to the plugin and services, and the
// window to the session's form. The form is not opened until open().
Desktop::Desktop(const std::string& form, const std::filesystem::path& work, std::chrono::milliseconds delay,
                 HostSettings settings) {
  auto p = core::Plugin::load(form, FU_PLUGIN_DIR);
  if (!p) throw std::runtime_error(p.status().message());
  plugin = std::move(*p);
  services = std::make_unique<DesktopServices>(nullptr, delay);
  session = std::make_unique<core::Session>(*plugin, *services, work, work / "priv", std::move(settings));
  window = std::make_unique<FormWindow>(session->form(), *services);
  services->set_window(window.get());
  window->show();
  window->activateWindow();
  if (!QTest::qWaitForWindowActive(window.get())) ADD_FAILURE() << "the form window did not become active";
}

// The services let go of the window before it is destroyed, and the window goes before the session
// whose form it shows.
Desktop::~Desktop() {
  services->set_window(nullptr);
  window.reset();
}

void Desktop::open() { window->open_form(); }

void settle() { QCoreApplication::processEvents(); }

void click(QWidget* w) {
  ASSERT_NE(w, nullptr);
  QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
  settle();
}

// The entry is scrolled into sight first, since its rectangle is in viewport coordinates and a
// click outside the viewport would miss it.
void choose_by_mouse(Desktop& d, std::string_view picker, const QString& text) {
  frame::Object& p = d.object(picker);
  click(d.window->arrow_of(p));
  QListWidget* list = d.window->dropdown_of(p);
  ASSERT_TRUE(list->isVisible()) << picker;
  auto items = list->findItems(text, Qt::MatchExactly);
  ASSERT_FALSE(items.isEmpty()) << text.toStdString();
  list->scrollToItem(items.front());
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(items.front()).center());
  settle();
}

}  // namespace fu::qt::testing
