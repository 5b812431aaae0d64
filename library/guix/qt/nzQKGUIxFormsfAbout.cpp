/*
 * Builds the about box on the options-dialog base. It hides Cancel, puts four labels into the
 * options panel and fills them and the title label from a module's version information; Execute
 * runs it modally.
 */
#include "guix/qt/nzQKGUIxFormsfAbout.h"

#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "stan/nzQKStanUtil.h"

namespace qk {

TfrmQKGUIxFormsAbout::TfrmQKGUIxFormsAbout(const std::string& moduleFile, const std::string& caption,
                                           QWidget* parent)
    : TfrmQKGUIxFormsOptsBase(parent) {
  CancelButton()->hide();
  resize(355, 200);

  auto* layout = new QVBoxLayout(OptionsPanel());
  layout->setContentsMargins(12, 10, 12, 10);
  lblProduct_ = new QLabel(OptionsPanel());
  // Only the product label gets its own font; the other labels inherit the dialog font the base
  // sets.
  QFont pf("Arial");
  pf.setPointSize(12);
  pf.setBold(true);
  lblProduct_->setFont(pf);
  lblVersion_ = new QLabel(OptionsPanel());
  lblLegal_ = new QLabel(OptionsPanel());
  lblLink_ = new QLabel(OptionsPanel());
  lblLink_->setStyleSheet("color: blue;");
  lblLink_->setCursor(Qt::PointingHandCursor);
  lblLink_->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
  lblLink_->setTextFormat(Qt::RichText);
  for (QLabel* l : {lblProduct_, lblVersion_, lblLegal_, lblLink_}) layout->addWidget(l);
  layout->addStretch(1);

  TQKFileVersion v;
  QKFileVersionInfo(moduleFile.empty() ? QKProgramFile() : moduleFile, v);
  setWindowTitle(QString::fromStdString(caption.empty() ? v.description + " About" : caption));
  TitleLabel()->setText(QString::fromStdString(v.description));
  lblProduct_->setText(QString::fromStdString(v.description));
  lblVersion_->setText(QString::fromStdString(v.formatted));
  lblLegal_->setText(QString::fromStdString(v.legalNotice));
  // A click on the link label opens its text (the comments string).
  const QString link = QString::fromStdString(v.comments).toHtmlEscaped();
  // The comments text is HTML-escaped before it goes into both the href and the shown text, so
  // markup characters show literally; an empty comments string leaves the label blank and hidden.
  lblLink_->setText(link.isEmpty() ? QString() : "<a href=\"" + link + "\">" + link + "</a>");
  lblLink_->setVisible(!link.isEmpty());
  // fromUserInput turns a bare text such as a host name without a scheme into an http URL before
  // the desktop opens it.
  QObject::connect(lblLink_, &QLabel::linkActivated,
                   [](const QString& s) { QDesktopServices::openUrl(QUrl::fromUserInput(s)); });
}

void TfrmQKGUIxFormsAbout::Execute(const std::string& moduleFile, const std::string& caption, QWidget* parent) {
  // The box lives on the stack, so it and its labels are destroyed as soon as exec returns.
  TfrmQKGUIxFormsAbout box(moduleFile, caption, parent);
  box.exec();
}

}  // namespace qk
