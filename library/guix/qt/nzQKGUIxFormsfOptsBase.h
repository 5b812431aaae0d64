// The options-dialog base of the library's small dialogs: a gray-framed main
// area with a sky-blue title bar (bold label) above an options panel in the
// window colour, and a bottom panel with "OK" (default) and "Cancel" at the
// right. Derived dialogs put their controls into OptionsPanel().
#pragma once

#include <QDialog>

class QFrame;
class QLabel;
class QPushButton;
class QWidget;

namespace qk {

class TfrmQKGUIxFormsOptsBase : public QDialog {
 public:
  explicit TfrmQKGUIxFormsOptsBase(QWidget* parent = nullptr);

  QLabel* TitleLabel() const noexcept { return lblTitle_; }
  QFrame* TitleBar() const noexcept { return pnlTitle_; }
  QWidget* OptionsPanel() const noexcept { return pnlOptions_; }
  QPushButton* OKButton() const noexcept { return btnOK_; }
  QPushButton* CancelButton() const noexcept { return btnCancel_; }

 private:
  QFrame* pnlTitle_;
  QLabel* lblTitle_;
  QWidget* pnlOptions_;
  QPushButton* btnOK_;
  QPushButton* btnCancel_;
};

}  // namespace qk
