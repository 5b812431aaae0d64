// The tester's main window on the offscreen platform: enabled rules of the
// run commands, the count column edited as the user types, "---" for
// excluded pairs, the switches "N" and "A" before the window is shown, Stop
// and Close during a run, export through the window, errors in cells, and a
// full run on the embedded SQLite through the hand-written ODBC floor, with
// the chart and the generator dialog.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QApplication>
#include <QLineEdit>
#include <QProgressBar>
#include <QRegularExpression>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/QKSpeedChart.h"
#include "app/fQKSpeedGenData.h"
#include "app/fQKSpeedUI.h"
#include "benchmark/QKSpeedGenData.h"
#include "benchmark/QKSpeedRawODBC.h"
#include "benchmark/QKSpeedReg.h"
#include "benchmark/speed_fixtures.h"
#include "guix/qt/nzQKGUIxQtMessages.h"

namespace {

using namespace qk;
using namespace qkt;
namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A temporary folder that goes with the test.
struct TTempDir {
  fs::path path;
  TTempDir() {
    char tmpl[] = "/tmp/qkspeed_ui_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TTempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// ---------------------------------------------------------------------------
// The window over fake subjects: "Arr" (array execution) and "X" (none, so
// the array test is excluded for it).
// ---------------------------------------------------------------------------
class SpeedUI : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    const TQKSpeedSubjectEntry subjects[] = {{QKSpeedDataSetClass<TSubjArr>(), true},
                                             {QKSpeedDataSetClass<TSubjX>(), false}};
    QKSpeedRegisterCatalogue(m_, subjects);
    m_.SetVerifyData(false);
    errors_.clear();
    QKGUIxSetErrorDisplay([this](QWidget*, const std::string& msg) { errors_.push_back(msg); });
  }
  void TearDown() override {
    QKGUIxSetErrorDisplay({});
    Reset();
  }

  std::unique_ptr<TQKSpeedUIFrm> Window(std::vector<std::string> args = {}) {
    TQKSpeedUIOptions o;
    o.args = std::move(args);
    o.manager = &m_;
    o.lookup = [](const std::string& name) -> TQKSpeedConnectionDefPtr {
      if (name != "Fake_Demo") return nullptr;
      auto d = std::make_shared<TQKSpeedConnectionDef>();
      d->name = name;
      d->server = "srv";
      return d;
    };
    o.definitionNames = {"Fake_Demo"};
    o.definitionName = "Fake_Demo";
    auto w = std::make_unique<TQKSpeedUIFrm>(o);
    // Small counts: the fakes only count.
    for (int t = 0; t < m_.TestCount(); ++t) m_.SetTestTimes(t, 3);
    return w;
  }

  TQKSpeedTestManager m_;
  std::vector<std::string> errors_;
};

TEST_F(SpeedUI, LayoutCaptionsAndGrid) {
  auto w = Window();
  EXPECT_EQ(w->windowTitle(), "Qorvik Speed Tester");
  EXPECT_EQ(w->grdResults->rowCount(), 7);
  EXPECT_EQ(w->grdResults->columnCount(), 4);
  EXPECT_EQ(w->CellText(1, 0), "Times");
  EXPECT_EQ(w->CellText(0, 0), "");
  EXPECT_EQ(w->CellText(0, 1), "Fetch 1 (BLOBs)");
  EXPECT_EQ(w->CellText(0, 6), "Array ExecSQL");
  EXPECT_EQ(w->CellText(1, 1), "1000");
  EXPECT_EQ(w->CellText(1, 5), "10000");
  EXPECT_EQ(w->CellText(2, 0), "Arr");
  EXPECT_EQ(w->CellText(3, 0), "X");
  EXPECT_EQ(w->lvTests->topLevelItemCount(), 6);
  EXPECT_EQ(w->lvDSs->topLevelItem(1)->text(1), "Description of X");
  EXPECT_EQ(w->pgcMain->currentWidget(), w->tsResults);
  EXPECT_THAT(w->PanelText(1).toStdString(), ::testing::StartsWith("Version: "));
  // Actions with their shortcuts.
  const std::pair<QAction*, const char*> keys[] = {
      {w->actConnect, "F7"},          {w->actEditDefinition, "Ctrl+N"}, {w->actGenData, "Ctrl+G"},
      {w->actTestRunSingle, "Shift+F9"}, {w->actTestRunDS, "Ctrl+F9"},   {w->actTestRunTest, "F9"},
      {w->actTestRunAll, "Alt+F9"},   {w->actTestStop, "Ctrl+F2"},      {w->actLogExport, "Ctrl+S"},
      {w->actLogShowErrors, "Ctrl+E"}};
  for (auto [a, k] : keys) EXPECT_EQ(a->shortcut().toString(), k) << a->text().toStdString();
  EXPECT_EQ(w->actTestRunSingle->text(), "Run &Single");
  EXPECT_EQ(w->actTestStop->text(), "St&op");
}

TEST_F(SpeedUI, RunCommandsNeedAConnectionEvenIfSomeSubjectsFailed) {
  auto w = Window();
  w->SetCurrentCell(2, 1);
  QAction* const runs[] = {w->actTestRunSingle, w->actTestRunDS, w->actTestRunTest, w->actTestRunAll};
  for (QAction* a : runs) EXPECT_FALSE(a->isEnabled()) << a->text().toStdString();
  EXPECT_FALSE(w->actTestStop->isEnabled());
  gFailures["X:Connect"] = {TFailKind::qkError, "server gone"};
  w->actLogShowErrors->trigger();
  EXPECT_TRUE(w->ShowErrors());
  w->actConnect->trigger();
  EXPECT_NE(m_.ConnectionDef(), nullptr);
  for (QAction* a : runs) EXPECT_TRUE(a->isEnabled()) << a->text().toStdString();
  EXPECT_EQ(w->PanelText(0), "Error !");
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_THAT(errors_[0], ::testing::HasSubstr("server gone"));
  // An unknown definition: Connect raises 254 to the error display.
  w->cbxDefinition->setCurrentText("Nowhere");
  w->actConnect->trigger();
  ASSERT_EQ(errors_.size(), 2u);
  EXPECT_THAT(errors_[1], ::testing::HasSubstr("Definition with name [Nowhere] is not found"));
  w->actDisconnect->trigger();
  for (QAction* a : runs) EXPECT_FALSE(a->isEnabled());
}

TEST_F(SpeedUI, TheCountColumnDisablesSingleAndDS) {
  auto w = Window({"-N"});
  w->SetCurrentCell(1, 2);
  EXPECT_FALSE(w->actTestRunSingle->isEnabled());
  EXPECT_FALSE(w->actTestRunDS->isEnabled());
  EXPECT_TRUE(w->actTestRunTest->isEnabled());
  EXPECT_TRUE(w->actTestRunAll->isEnabled());
  // The fixed row and column are never the current cell.
  w->SetCurrentCell(0, 0);
  EXPECT_EQ(w->grdResults->currentColumn(), 1);
  EXPECT_EQ(w->grdResults->currentRow(), 1);
}

TEST_F(SpeedUI, CountsFollowTheTypingAndAbcGivesZero) {
  auto w = Window({"-N"});
  w->show();
  QTableWidgetItem* cell = w->grdResults->item(1, 1);
  w->grdResults->setCurrentItem(cell);
  w->grdResults->editItem(cell);
  auto* editor = w->grdResults->findChild<QLineEdit*>();
  ASSERT_NE(editor, nullptr);
  editor->selectAll();
  QTest::keyClicks(editor, "1");
  EXPECT_EQ(m_.TestTimes(0), 1);
  QTest::keyClicks(editor, "2");
  EXPECT_EQ(m_.TestTimes(0), 12);
  editor->selectAll();
  QTest::keyClicks(editor, "abc");
  EXPECT_EQ(m_.TestTimes(0), 0);
  // Leaving the editor commits the text.
  emit w->grdResults->itemDelegate()->commitData(editor);
  emit w->grdResults->itemDelegate()->closeEditor(editor);
  EXPECT_EQ(w->CellText(1, 1), "abc");
  EXPECT_EQ(m_.Instances(0, 0)->Times(), 0);
  // Its next run leaves the row's cells empty; the other rows have times.
  w->actTestRunAll->trigger();
  EXPECT_EQ(w->CellText(2, 1), "");
  EXPECT_EQ(w->CellText(3, 1), "");
  EXPECT_THAT(w->CellText(2, 2).toStdString(), ::testing::MatchesRegex("[0-9]+\\.[0-9]{4}"));
  // Edits elsewhere change only the text.
  w->grdResults->item(2, 2)->setText("7");
  EXPECT_EQ(m_.TestTimes(1), 3);
}

TEST_F(SpeedUI, ExcludedPairsShowDashesAndErrorsShowTheirClass) {
  auto w = Window({"-N"});
  gFailures["X:Execute"] = {TFailKind::qkError, "broken, badly"};
  w->actTestRunAll->trigger();
  EXPECT_EQ(w->CellText(3, 6), "---");
  EXPECT_THAT(w->CellText(2, 6).toStdString(), ::testing::MatchesRegex("[0-9]+\\.[0-9]{4}"));
  EXPECT_EQ(w->CellText(3, 5), "EQKDatabaseError: broken, badly");
  // Run Single on the excluded cell still shows "---".
  w->SetCurrentCell(3, 6);
  w->actTestRunSingle->trigger();
  EXPECT_EQ(w->CellText(3, 6), "---");
  // The chart has a bar for every cell with a time: six of Arr, the four
  // fetch tests of X.
  w->chart->Refresh(m_);
  EXPECT_EQ(w->chart->BarCount(), 10);
}

TEST_F(SpeedUI, RunSelections) {
  auto w = Window({"-N"});
  w->SetCurrentCell(3, 2);  // X, "Fetch 1 (no BLOBs)"
  w->actTestRunSingle->trigger();
  EXPECT_NE(w->CellText(3, 2), "");
  EXPECT_EQ(w->CellText(3, 1), "");
  EXPECT_EQ(w->CellText(2, 2), "");
  w->actTestRunTest->trigger();  // the row
  EXPECT_NE(w->CellText(2, 2), "");
  EXPECT_EQ(w->CellText(2, 1), "");
  w->actTestRunDS->trigger();  // the column of X
  EXPECT_NE(w->CellText(3, 1), "");
  EXPECT_EQ(w->CellText(2, 1), "");
  // On the registration page the lists choose; no selected row runs nothing.
  w->pgcMain->setCurrentWidget(w->tsRegistration);
  w->actTestRunDS->trigger();
  EXPECT_EQ(w->CellText(2, 1), "");
  w->lvDSs->setCurrentItem(w->lvDSs->topLevelItem(0));
  w->actTestRunDS->trigger();
  EXPECT_NE(w->CellText(2, 1), "");
}

TEST_F(SpeedUI, SwitchesNAndARunBeforeTheWindowIsShown) {
  auto w = Window({"-n", "/A", "-C:3", "-R=4"});
  EXPECT_FALSE(w->isVisible());
  EXPECT_NE(m_.ConnectionDef(), nullptr);
  // Everything ran (with the registered counts, before the fixture's).
  for (int t = 1; t <= 5; ++t) EXPECT_THAT(w->CellText(2, t).toStdString(), ::testing::MatchesRegex("[0-9]+\\.[0-9]{4}"));
  EXPECT_EQ(w->CellText(3, 6), "---");
  EXPECT_EQ(w->grdResults->currentColumn(), 2);
  EXPECT_EQ(w->grdResults->currentRow(), 3);
  // The progress handlers did nothing while the window was hidden.
  EXPECT_EQ(w->PanelText(0), "");
  EXPECT_EQ(w->ProgressBar1->value(), 0);
}

TEST_F(SpeedUI, OnlyTheFirstRunSwitchRuns) {
  // Column 3 of the switches is grid column 2 (the first subject).
  auto w = Window({"-N", "-C:3", "-R:2", "-S", "-A"});
  EXPECT_NE(w->CellText(2, 1), "");
  EXPECT_EQ(w->CellText(3, 1), "");
  EXPECT_EQ(w->CellText(2, 2), "");
}

TEST_F(SpeedUI, StopDuringARunEndsItBeforeTheNextCell) {
  auto w = Window({"-N"});
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  // At the first progress event of a cell the user presses Stop; the
  // window's own handler pumps the events, which executes it.
  auto windowProgress = m_.OnProgress;
  bool pressed = false, stopEnabled = false, runAllEnabled = true;
  m_.OnProgress = [&](TQKSpeedTestManager* s, TQKSpeedCustomTest* t, int p) {
    if (t && !pressed) {
      pressed = true;
      QTimer::singleShot(0, w.get(), [&] {
        stopEnabled = w->actTestStop->isEnabled();
        runAllEnabled = w->actTestRunAll->isEnabled();
        w->actTestStop->trigger();
      });
    }
    windowProgress(s, t, p);
  };
  for (int t = 0; t < m_.TestCount(); ++t) m_.SetTestTimes(t, 200);
  w->actTestRunAll->trigger();
  EXPECT_TRUE(pressed);
  EXPECT_TRUE(stopEnabled);
  EXPECT_FALSE(runAllEnabled);
  EXPECT_FALSE(m_.Running());
  // The first cell completed all its iterations; nothing after it ran.
  EXPECT_THAT(w->CellText(2, 1).toStdString(), ::testing::MatchesRegex("[0-9]+\\.[0-9]{4}"));
  for (int t = 2; t <= 6; ++t) EXPECT_EQ(w->CellText(2, t), "") << t;
  for (int t = 1; t <= 5; ++t) EXPECT_EQ(w->CellText(3, t), "") << t;
  EXPECT_EQ(w->PanelText(0), "");
  EXPECT_TRUE(w->actTestRunAll->isEnabled());
}

TEST_F(SpeedUI, ClosingDuringARunStopsItAndClosesAfterwards) {
  auto w = Window({"-N"});
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  auto windowProgress = m_.OnProgress;
  bool closed = true;
  m_.OnProgress = [&](TQKSpeedTestManager* s, TQKSpeedCustomTest* t, int p) {
    if (t && closed) closed = w->close();  // refused while running
    windowProgress(s, t, p);
  };
  w->actTestRunAll->trigger();
  EXPECT_FALSE(closed);
  EXPECT_TRUE(m_.StopRequested());
  QTest::qWait(50);
  EXPECT_FALSE(w->isVisible());
}

TEST_F(SpeedUI, ShownProgressTextsAndExport) {
  auto w = Window({"-N"});
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  std::vector<QString> texts;
  auto windowProgress = m_.OnProgress;
  m_.OnProgress = [&](TQKSpeedTestManager* s, TQKSpeedCustomTest* t, int p) {
    windowProgress(s, t, p);
    texts.push_back(w->PanelText(0));
  };
  w->SetCurrentCell(3, 5);
  w->actTestRunSingle->trigger();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "Done %100; X; ExecSQL");
  EXPECT_EQ(w->PanelText(0), "");

  TTempDir dir;
  for (const char* name : {"out.csv", "out.Xml", "out.txt"}) {
    const fs::path file = dir.path / name;
    w->SaveDialog = [&](QWidget*) { return QString::fromStdString(file.string()); };
    w->actLogExport->trigger();
    ASSERT_TRUE(fs::exists(file)) << name;
  }
  const std::string csv = ReadFile(dir.path / "out.csv");
  EXPECT_THAT(csv, ::testing::StartsWith("Tests, Times,Arr,X\r\n"));
  EXPECT_THAT(csv, ::testing::HasSubstr("\r\nArray ExecSQL,3,,---\r\n"));
  EXPECT_THAT(ReadFile(dir.path / "out.Xml"), ::testing::StartsWith("<?xml version=\"1.0\" standalone=\"yes\"?>\r\n<tests>"));
  EXPECT_EQ(ReadFile(dir.path / "out.txt"), "");
  // Cancel writes nothing; a file that cannot be created is shown.
  w->SaveDialog = [](QWidget*) { return QString(); };
  w->actLogExport->trigger();
  EXPECT_TRUE(errors_.empty());
  w->SaveDialog = [&](QWidget*) { return QString::fromStdString((dir.path / "no/such/dir/x.csv").string()); };
  w->actLogExport->trigger();
  EXPECT_EQ(errors_.size(), 1u);
}

TEST(SpeedUICounts, TextToCount) {
  const std::pair<const char*, int32_t> cases[] = {{"12", 12},  {" 7 ", 7}, {"abc", 0},   {"", 0},
                                                   {"-3", -3},  {"+4", 4},  {"1e3", 0},   {"99999999999", 0},
                                                   {"12abc", 0}};
  for (auto [text, n] : cases) EXPECT_EQ(QKSpeedCountFromText(text), n) << text;
}

// ---------------------------------------------------------------------------
// The window on the embedded SQLite through the floor subject
// ---------------------------------------------------------------------------
class SpeedUISQLite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TTempDir();
    def_ = std::make_shared<TQKSpeedConnectionDef>();
    def_->name = "SQLite_UI";
    def_->database = (dir_->path / "ui.sqlite3").string();
    def_->params = {{"DriverID", "ODBC"}, {"ODBCDriver", "SQLite3"}};
    try {
      TQKSpeedRawODBCConnection c;
      c.Open(*def_);
      TQKSpeedRawODBCGenSession s(c);
      QKSpeedCreateTables(s);
      TQKSpeedGenOptions o;
      o.seeded = true;
      o.seed = 5;
      QKSpeedGenCategories(s, 4, o);
      QKSpeedGenProducts(s, 1, o);
    } catch (const std::exception& e) {
      skip_ = new std::string(QKExceptionDisplayText(e));
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    def_.reset();
    delete skip_;
    skip_ = nullptr;
  }
  void SetUp() override {
    if (skip_) GTEST_SKIP() << "SQLite through ODBC is not reachable: " << *skip_;
    QKGUIxSetErrorDisplay([this](QWidget*, const std::string& msg) { errors_.push_back(msg); });
  }
  void TearDown() override { QKGUIxSetErrorDisplay({}); }
  static TQKSpeedConnectionDefLookup Lookup() {
    return [](const std::string& name) { return name == "SQLite_UI" ? def_ : nullptr; };
  }

  static TTempDir* dir_;
  static std::shared_ptr<TQKSpeedConnectionDef> def_;
  static std::string* skip_;
  std::vector<std::string> errors_;
};
TTempDir* SpeedUISQLite::dir_ = nullptr;
std::shared_ptr<TQKSpeedConnectionDef> SpeedUISQLite::def_;
std::string* SpeedUISQLite::skip_ = nullptr;

TEST_F(SpeedUISQLite, AFullRunFillsTheGrid) {
  TQKSpeedTestManager m;
  const TQKSpeedSubjectEntry subjects[] = {{QKSpeedDataSetClass<TQKSpeedRawODBCQuery>(), true}};
  QKSpeedRegisterCatalogue(m, subjects);
  TQKSpeedUIOptions o;
  o.manager = &m;
  o.lookup = Lookup();
  o.definitionName = "SQLite_UI";
  TQKSpeedUIFrm w(o);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  // Counts typed into column 1 (committed edits reach the manager too).
  const char* counts[] = {"20", "20", "1", "1", "100", "100"};
  for (int t = 0; t < 6; ++t) w.grdResults->item(t + 1, 1)->setText(counts[t]);
  EXPECT_EQ(m.TestTimes(4), 100);
  w.actConnect->trigger();
  ASSERT_TRUE(errors_.empty()) << errors_.front();
  ASSERT_TRUE(w.actTestRunAll->isEnabled());
  w.actTestRunAll->trigger();
  for (int t = 1; t <= 6; ++t)
    EXPECT_THAT(w.CellText(2, t).toStdString(), ::testing::MatchesRegex("[0-9]+\\.[0-9]{4}"))
        << w.CellText(0, t).toStdString();
  EXPECT_TRUE(errors_.empty());
  w.pgcMain->setCurrentWidget(w.tsChart);
  EXPECT_EQ(w.chart->BarCount(), 6);
  w.chart->LogScale()->setChecked(true);
  EXPECT_EQ(w.chart->BarCount(), 6);
}

TEST_F(SpeedUISQLite, GeneratorDialogFillsTheTables) {
  TQKSpeedGenDataFrm dlg;
  EXPECT_EQ(dlg.windowTitle(), "Generate Data");
  EXPECT_EQ(dlg.Edit1->text(), "200");
  EXPECT_TRUE(dlg.CancelButton()->isHidden());
  EXPECT_THROW(dlg.OpenConnection("Nowhere", Lookup()), EQKError);
  // A separate file, so the other tests keep their rows.
  auto own = std::make_shared<TQKSpeedConnectionDef>(*def_);
  TTempDir dir;
  own->database = (dir.path / "gen.sqlite3").string();
  dlg.OpenConnection("Gen", [own](const std::string&) { return own; });
  dlg.SetSeed(3);
  dlg.Edit1->setText("3");
  dlg.Button1->click();
  EXPECT_TRUE(errors_.empty()) << errors_.front();
  EXPECT_EQ(dlg.ProgressBar1->value(), 100);
  dlg.Edit2->setText("2");
  dlg.Button2->click();
  TQKSpeedRawODBCConnection c;
  c.Open(*own);
  TQKSpeedRawODBCGenSession s(c);
  EXPECT_EQ(s.CountRows("QKQA_Categories"), 3);
  EXPECT_EQ(s.CountRows("QKQA_Products"), 2000);
  // A text that is no integer is a conversion error, shown by the display.
  dlg.Edit1->setText("abc");
  dlg.Button1->click();
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], "'abc' is not a valid integer value");
  EXPECT_EQ(s.CountRows("QKQA_Categories"), 3);
  dlg.Edit1->setText("0");
  dlg.Button1->click();
  EXPECT_EQ(s.CountRows("QKQA_Categories"), 0);
}

}  // namespace
