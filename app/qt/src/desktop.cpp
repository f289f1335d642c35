#include "fu/qt/desktop.h"

#include <QApplication>
#include <QMessageBox>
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

  std::unique_ptr<sound::Player> player = sound::Player::create(sound::Backend::Device);
  if (!player->sounds()) std::cerr << "fmtutil: no sound device: the form runs silent\n";
  DesktopServices services(std::move(player));
  auto started = core::start_session(options, services);
  if (!started) return cannot_load(started.status().message());
  core::Session* session = started->session.get();
  FormWindow window(session->form(), services);
  new UndoMenu(window, session->form(), services);  // owned by the window
  services.set_window(&window);
  // The form opens once its window has been placed on the screen: its start-up messages stand
  // centred in front of it.
  window.open_when_placed();
  window.show();
  const int status = QApplication::exec();
  services.set_window(nullptr);
  return status;
}

}  // namespace fu::qt
