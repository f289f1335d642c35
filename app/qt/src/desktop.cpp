#include "fu/qt/desktop.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <iostream>

#include "fu/qt/form_window.h"
#include "fu/qt/services.h"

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

  DesktopServices services(sound::Player::create(sound::Backend::Device));
  auto started = core::start_session(options, services);
  if (!started) return cannot_load(started.status().message());
  core::Session* session = started->session.get();
  FormWindow window(session->form(), services);
  services.set_window(&window);
  window.show();
  // The form opens once its window is on the screen: its start-up messages stand in front of it.
  QTimer::singleShot(0, &window, [&] { window.open_form(); });
  const int status = QApplication::exec();
  services.set_window(nullptr);
  return status;
}

}  // namespace fu::qt
