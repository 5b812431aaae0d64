// The about box: the options-dialog base with OK only, the product name
// (bold Arial 12 pt), the version text "%d.%d.%d (Build %d)" followed by
// " Beta" for a pre-release, the legal notice and a link label that opens
// its text with the desktop's default application.
#pragma once

#include <string>

#include "guix/qt/nzQKGUIxFormsfOptsBase.h"

class QLabel;

namespace qk {

class TfrmQKGUIxFormsAbout : public TfrmQKGUIxFormsOptsBase {
 public:
  // Filled from the version information of `moduleFile` (the running program
  // when empty); the caption is `caption`, or "<file description> About".
  explicit TfrmQKGUIxFormsAbout(const std::string& moduleFile = {}, const std::string& caption = {},
                                QWidget* parent = nullptr);

  // Creates, fills and shows the box modally.
  static void Execute(const std::string& moduleFile = {}, const std::string& caption = {},
                      QWidget* parent = nullptr);

  QLabel* ProductLabel() const noexcept { return lblProduct_; }
  QLabel* VersionLabel() const noexcept { return lblVersion_; }
  QLabel* LegalLabel() const noexcept { return lblLegal_; }
  QLabel* LinkLabel() const noexcept { return lblLink_; }

 private:
  QLabel* lblProduct_;
  QLabel* lblVersion_;
  QLabel* lblLegal_;
  QLabel* lblLink_;
};

}  // namespace qk
