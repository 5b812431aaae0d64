// The generator dialog: empties and refills QKQA_Categories (rows with long
// text) or QKQA_Products (thousands of rows of small values, 1000 per array
// execution) through the benchmark's generator routine, on its own
// connection to the chosen definition, with a progress bar. Tables that do
// not exist yet are created first.
#pragma once

#include <memory>
#include <string>

#include "benchmark/QKSpeedBase.h"
#include "guix/qt/nzQKGUIxFormsfOptsBase.h"

class QLineEdit;
class QProgressBar;
class QPushButton;

namespace qk {

class TQKSpeedRawODBCConnection;
class TQKSpeedRawODBCGenSession;

class TQKSpeedGenDataFrm : public TfrmQKGUIxFormsOptsBase {
 public:
  explicit TQKSpeedGenDataFrm(QWidget* parent = nullptr);
  ~TQKSpeedGenDataFrm() override;

  // Looks the definition up and opens the dialog's connection; raises 254
  // for a name that is not defined, or the connection's error.
  void OpenConnection(const std::string& defName, const TQKSpeedConnectionDefLookup& lookup);
  // What the two "Gen" buttons do; raise on error (after the rollback).
  void GenCategories();
  void GenProducts();
  // The seed of the generated rows (unseeded: the system's entropy).
  void SetSeed(uint64_t seed) noexcept { seeded_ = true; seed_ = seed; }

  // Creates the dialog, opens the connection, shows it modally.
  static void Execute(const std::string& defName, const TQKSpeedConnectionDefLookup& lookup,
                      QWidget* parent = nullptr);

  QLineEdit* Edit1;
  QLineEdit* Edit2;
  QPushButton* Button1;
  QPushButton* Button2;
  QProgressBar* ProgressBar1;

 private:
  void Generate(bool categories);
  std::unique_ptr<TQKSpeedRawODBCConnection> conn_;
  std::unique_ptr<TQKSpeedRawODBCGenSession> session_;
  bool seeded_ = false;
  uint64_t seed_ = 0;
};

// The integer of an edit's text; raises EQKConvertError
// "'<text>' is not a valid integer value" otherwise.
int32_t QKSpeedIntFromEdit(const std::string& text);

}  // namespace qk
