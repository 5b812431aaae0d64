// main() of the Qt test programs: a QApplication on the offscreen platform
// (unless QT_QPA_PLATFORM names another one), the library started with the
// Qt GUI services, then GoogleTest.
#include <gtest/gtest.h>

#include <QApplication>

#include "guix/qt/nzQKGUIxQtWait.h"
#include "stan/nzQKStanDef.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  qk::QKStanDefRegister();
  qk::QKGUIxQtRegister();
  qk::QKLibraryStart();
  return RUN_ALL_TESTS();
}
