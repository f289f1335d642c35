// The Qt tests' main: one QApplication for every test, set up as the desktop sets it up.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  QApplication::setFont(QFont("Arial", 10));
  return RUN_ALL_TESTS();
}
