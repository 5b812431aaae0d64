/*
 * Lays out the options-dialog base in code. An outer vertical layout holds a bordered frame, with
 * the title bar over the options panel, and below it a right-aligned OK and Cancel row wired to
 * accept and reject.
 */
#include "guix/qt/nzQKGUIxFormsfOptsBase.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace qk {

TfrmQKGUIxFormsOptsBase::TfrmQKGUIxFormsOptsBase(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Options");
  resize(355, 318);
  QFont f("Tahoma");
  f.setPointSize(8);
  // The dialog font is inherited by every child widget that does not set its own.
  setFont(f);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(4, 4, 4, 4);
  outer->setSpacing(4);

  // The main area: a gray frame holding the title bar and the options panel.
  auto* frame = new QFrame(this);
  frame->setObjectName("pnlMain");
  // The object-name selector confines the border to this frame, so the widgets inside it get no
  // border of their own.
  frame->setStyleSheet("#pnlMain { border: 1px solid gray; }");
  auto* frameLayout = new QVBoxLayout(frame);
  frameLayout->setContentsMargins(1, 1, 1, 1);
  frameLayout->setSpacing(0);

  pnlTitle_ = new QFrame(frame);
  pnlTitle_->setObjectName("pnlTitle");
  pnlTitle_->setAutoFillBackground(true);
  // The id-scoped selector paints only the title bar; autoFillBackground makes the frame draw that
  // background.
  pnlTitle_->setStyleSheet("#pnlTitle { background-color: #A6CAF0; }");
  auto* titleLayout = new QHBoxLayout(pnlTitle_);
  titleLayout->setContentsMargins(6, 4, 6, 4);
  lblTitle_ = new QLabel("Qorvik Options", pnlTitle_);
  QFont bold = lblTitle_->font();
  bold.setBold(true);
  lblTitle_->setFont(bold);
  titleLayout->addWidget(lblTitle_, 1);
  frameLayout->addWidget(pnlTitle_);

  pnlOptions_ = new QWidget(frame);
  pnlOptions_->setObjectName("pnlOptions");
  pnlOptions_->setAutoFillBackground(true);
  // The Base role is the palette colour used behind entry fields.
  pnlOptions_->setBackgroundRole(QPalette::Base);
  // Stretch factor 1 gives the options panel all extra height, so the title bar keeps its natural
  // height.
  frameLayout->addWidget(pnlOptions_, 1);
  outer->addWidget(frame, 1);

  // The button panel.
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  btnOK_ = new QPushButton("OK", this);
  // As the default button, OK is triggered by Enter and accepts the dialog.
  btnOK_->setDefault(true);
  btnCancel_ = new QPushButton("Cancel", this);
  buttons->addWidget(btnOK_);
  buttons->addWidget(btnCancel_);
  outer->addLayout(buttons);
  connect(btnOK_, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel_, &QPushButton::clicked, this, &QDialog::reject);
}

}  // namespace qk
