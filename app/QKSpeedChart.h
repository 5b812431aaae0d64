// The results chart of the Speed Tester: seconds per test, one bar per
// subject, on a linear or a logarithmic axis. Cells without a time (never
// run, failed, excluded) have no bar. Without Qt Charts in the build the page
// says so instead.
#pragma once

#include <QWidget>

class QCheckBox;

namespace qk {

class TQKSpeedTestManager;

class TQKSpeedResultsChart : public QWidget {
 public:
  explicit TQKSpeedResultsChart(QWidget* parent = nullptr);
  // Redraws from the manager's results.
  void Refresh(const TQKSpeedTestManager& m);
  QCheckBox* LogScale() const noexcept { return chkLog_; }
  // The number of bars with a value in the last Refresh.
  int BarCount() const noexcept { return bars_; }

 private:
  QCheckBox* chkLog_;
  QWidget* view_ = nullptr;
  const TQKSpeedTestManager* last_ = nullptr;
  int bars_ = 0;
};

}  // namespace qk
