// qkspeed-ui: the desktop Speed Tester. Starts the library with the Qt GUI
// services, makes sure the demo definitions file exists, creates the main
// window (which applies the command-line switches) and runs the event loop.
//
// Beyond the window's switches, "-Def:<name>" picks the connection
// definition and "-Shot:<prefix>" saves pictures of the main window, its
// chart page and the generator dialog as <prefix>-main.png, -chart.png and
// -gendata.png, then quits (for the documentation's screenshots).
#include <QApplication>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>
#include <cstdio>
#include <string>
#include <vector>

#include "app/fQKSpeedGenData.h"
#include "app/fQKSpeedUI.h"
#include "benchmark/QKSpeedCmdLine.h"
#include "benchmark/QKSpeedDemoDefs.h"
#include "guix/qt/nzQKGUIxQtMessages.h"
#include "guix/qt/nzQKGUIxQtWait.h"
#include "stan/nzQKStanDef.h"
#include "stan/nzQKStanUtil.h"

using namespace qk;

namespace {

// The screen's picture of a widget's frame (what Xvfb shows).
bool SaveShot(QWidget* w, const std::string& file) {
  QCoreApplication::processEvents();
  QScreen* screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
  const QRect r = w->frameGeometry();
  QPixmap pix = screen ? screen->grabWindow(0, r.x(), r.y(), r.width(), r.height()) : QPixmap();
  if (pix.isNull() || pix.toImage().allGray()) pix = w->grab();  // no screen to read: the widget's own rendering
  const bool ok = pix.save(QString::fromStdString(file));
  std::fprintf(stderr, "qkspeed-ui: %s %s\n", ok ? "saved" : "could not save", file.c_str());
  return ok;
}

void Pause(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationDisplayName("Qorvik Speed Tester");
  std::vector<std::string> args(argv + 1, argv + argc);  // Qt's own options are gone

  QKSetCommandLine(args);
  QKSpeedSetHome();
  QKStanDefRegister();
  QKGUIxQtRegister();
  QKLibraryStart();
  try {
    QKSpeedEnsureDemoDefinitions(QKSpeedDemoDefinitionsFile(),
                                 QKSpeedReadTestBedSettings(QKSpeedTestBedSettingsFile()));
  } catch (const std::exception& e) {
    QKGUIxShowException(nullptr, e);
  }

  TQKSpeedUIOptions o;
  o.args = args;
  TQKSpeedUIFrm w(o);
  w.show();

  const auto shot = QKSpeedFindSwitch(args, "Shot");
  if (shot && *shot != "1") {
    QTimer::singleShot(0, &w, [&w, prefix = *shot] {
      Pause(600);
      w.pgcMain->setCurrentWidget(w.tsResults);
      SaveShot(&w, prefix + "-main.png");
      w.pgcMain->setCurrentWidget(w.tsChart);
      Pause(400);
      SaveShot(&w, prefix + "-chart.png");
      w.pgcMain->setCurrentWidget(w.tsResults);
      TQKSpeedGenDataFrm dlg(&w);
      dlg.show();
      Pause(400);
      SaveShot(&dlg, prefix + "-gendata.png");
      dlg.close();
      QCoreApplication::quit();
    });
  }
  const int rc = QApplication::exec();
  return rc;
}
