#include "fu/qt/desktop.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <iostream>

#include "fu/qt/form_window.h"
#include "fu/qt/services.h"
#include "fu/qt/undo_menu.h"

namespace fu::qt {
namespace {

int cannot_load(const std::string& why) {
  std::cerr << "fmtutil: " << why << "\n";
  QMessageBox box(QMessageBox::Critical, "fmtutil", QString::fromStdString(why), QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);
  box.exec();
  return 1;
}

}  // namespace

int run_desktop(const core::Options& options, int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("fmtutil");
  // Every caption and label of the forms is set in Arial 10 point.
  QApplication::setFont(QFont("Arial", 10));

  auto plugin = core::Plugin::load(options.form, core::default_plugin_dir());
  if (!plugin) return cannot_load(plugin.status().message());
  std::filesystem::path priv;
  if (options.priv) {
    priv = *options.priv;
  } else {
    auto p = core::default_private_dir();
    if (!p) return cannot_load(p.status().message());
    priv = *p;
  }
  DesktopServices services(sound::Player::create(sound::Backend::Device));
  std::unique_ptr<core::Session> session;
  try {
    session = std::make_unique<core::Session>(**plugin, services, options.work, priv);
  } catch (const std::exception& e) {
    return cannot_load(std::string("the form does not load: ") + e.what());
  }
  FormWindow window(session->form(), services);
  new UndoMenu(window, session->form(), services);  // owned by the window
  services.set_window(&window);
  window.show();
  // The form opens once its window is on the screen: its start-up messages stand in front of it.
  QTimer::singleShot(0, &window, [&] { window.open_form(); });
  const int status = QApplication::exec();
  services.set_window(nullptr);
  return status;
}

}  // namespace fu::qt
