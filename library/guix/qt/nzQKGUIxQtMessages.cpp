/*
 * Shows error messages. The text goes to standard error when GUI reactions are disabled or no
 * widget application exists. Otherwise it goes to the replaceable display kept in a function-local
 * static, and without one it appears in a critical message box titled with the application's
 * display name.
 */
#include "guix/qt/nzQKGUIxQtMessages.h"

#include <QApplication>
#include <QMessageBox>
#include <cstdio>

#include "stan/nzQKStanIntf.h"

namespace qk {

namespace {
TQKGUIxErrorDisplay& Display() {
  static TQKGUIxErrorDisplay d;
  return d;
}
}  // namespace

void QKGUIxSetErrorDisplay(TQKGUIxErrorDisplay display) { Display() = std::move(display); }

void QKGUIxShowError(QWidget* parent, const std::string& message) {
  if (QKGUIDisabled() || !qobject_cast<QApplication*>(QCoreApplication::instance())) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return;
  }
  if (Display()) {
    Display()(parent, message);
    return;
  }
  QMessageBox::critical(parent, QApplication::applicationDisplayName(), QString::fromStdString(message));
}

void QKGUIxShowException(QWidget* parent, const std::exception& e) { QKGUIxShowError(parent, e.what()); }

}  // namespace qk
