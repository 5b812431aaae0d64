/*
 * Draws each test cell's time from a test manager as a bar chart, with one bar set per data set
 * and one category per test. The check box switches the value axis between linear and base-10
 * logarithmic. Refresh keeps the address of the manager it was given, so toggling the check box
 * redraws from the same results, and it counts the cells that have a positive time. When Qt Charts
 * is absent from the build, the view is a plain label and Refresh only counts those cells.
 */
#include "app/QKSpeedChart.h"

#include <QCheckBox>
#include <QLabel>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "benchmark/QKSpeedBase.h"

#ifdef QK_HAVE_QTCHARTS
#include <QtCharts/QBarCategoryAxis>
#include <QtCharts/QBarSeries>
#include <QtCharts/QBarSet>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QLogValueAxis>
#include <QtCharts/QValueAxis>
#endif

namespace qk {

TQKSpeedResultsChart::TQKSpeedResultsChart(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  chkLog_ = new QCheckBox("Logarithmic scale", this);
  chkLog_->setObjectName("chkLogScale");
  layout->addWidget(chkLog_);
#ifdef QK_HAVE_QTCHARTS
  auto* view = new QChartView(this);
  view->setRenderHint(QPainter::Antialiasing);
  view_ = view;
#else
  view_ = new QLabel("This build has no chart (Qt Charts was not found).", this);
#endif
  layout->addWidget(view_, 1);
  // A toggle before the first Refresh does nothing because last_ is still null. After that, the
  // manager last passed to Refresh must stay alive for as long as the check box can be toggled.
  connect(chkLog_, &QCheckBox::toggled, this, [this] {
    if (last_) Refresh(*last_);
  });
}

void TQKSpeedResultsChart::Refresh(const TQKSpeedTestManager& m) {
  last_ = &m;
  bars_ = 0;
#ifdef QK_HAVE_QTCHARTS
  auto* chart = new QChart();
  chart->setTitle("Seconds per test (all iterations of a cell)");
  chart->legend()->setAlignment(Qt::AlignBottom);
  auto* series = new QBarSeries();
  // lo and hi track the smallest and largest positive time. A lo of 0 means no time has been seen
  // yet.
  double lo = 0, hi = 0;
  for (int s = 0; s < m.DataSetCount(); ++s) {
    auto* set = new QBarSet(QString::fromStdString(m.DataSets(s)->GetName()));
    for (int t = 0; t < m.TestCount(); ++t) {
      const TQKSpeedCustomTest* inst = m.MatrixBuilt() ? m.Instances(s, t) : nullptr;
      // A cell with no instance, a matrix that is not built, or Ticks() <= 0 appends 0. Each set
      // then still holds TestCount values aligned with the categories, but the cell is not counted
      // as a bar.
      const double v = inst && inst->Ticks() > 0 ? inst->GetTime() : 0.0;
      set->append(v);
      if (v > 0) {
        ++bars_;
        lo = lo == 0 ? v : std::min(lo, v);
        hi = std::max(hi, v);
      }
    }
    series->append(set);
  }
  chart->addSeries(series);
  auto* categories = new QBarCategoryAxis();
  for (int t = 0; t < m.TestCount(); ++t) categories->append(QString::fromStdString(m.Tests(t)->GetName()));
  chart->addAxis(categories, Qt::AlignBottom);
  series->attachAxis(categories);
  if (chkLog_->isChecked()) {
    auto* axis = new QLogValueAxis();
    axis->setBase(10);
    axis->setLabelFormat("%g");
    // Bars start at a decade below the smallest time, so each one shows.
    const double base = lo > 0 ? std::pow(10.0, std::floor(std::log10(lo)) - 1) : 0.0001;
    // The top is twice the largest time so the tallest bar clears the edge. It is 1 when every
    // cell is empty.
    axis->setRange(base, hi > 0 ? hi * 2 : 1);
    chart->addAxis(axis, Qt::AlignLeft);
    series->attachAxis(axis);
  } else {
    auto* axis = new QValueAxis();
    axis->setLabelFormat("%.4f");
    // The linear axis leaves 10% headroom above the largest time. It falls back to 0..1 when
    // nothing has a time.
    axis->setRange(0, hi > 0 ? hi * 1.1 : 1);
    chart->addAxis(axis, Qt::AlignLeft);
    series->attachAxis(axis);
  }
  auto* view = static_cast<QChartView*>(view_);
  // setChart releases ownership of the previous chart, so the old one is fetched, replaced, and
  // only then deleted. Deleting it before the swap would leave the view holding a freed chart.
  QChart* old = view->chart();
  view->setChart(chart);
  delete old;
#else
  // This uses the same test as the chart branch, so BarCount gives the same number in both builds.
  for (int s = 0; s < m.DataSetCount(); ++s)
    for (int t = 0; t < m.TestCount(); ++t) {
      const TQKSpeedCustomTest* inst = m.MatrixBuilt() ? m.Instances(s, t) : nullptr;
      if (inst && inst->Ticks() > 0) ++bars_;
    }
#endif
}

}  // namespace qk
