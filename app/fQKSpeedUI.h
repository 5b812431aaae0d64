// The Speed Tester's main window: the registered tests and subjects, the
// results grid (tests as rows, subjects as columns, iteration counts in
// column 1), the commands that connect, run a cell, a column, a row or
// everything, stop, export, edit the definitions, generate data and show the
// about box, a progress bar, a three-panel status bar and a results chart.
// All benchmark logic is in the test manager; the window drives it and shows
// its results.
//
// Threads: the GUI thread only. A run is a synchronous call; the manager's
// progress handler processes pending events, which is where Stop (and
// nothing that could start a second run) gets executed during a run.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QMainWindow>

#include "benchmark/QKSpeedBase.h"

class QAction;
class QComboBox;
class QLabel;
class QProgressBar;
class QTabWidget;
class QTableWidget;
class QTreeWidget;

namespace qk {

class TQKSpeedResultsChart;

// How the window is made.
struct TQKSpeedUIOptions {
  // The program's arguments without the program name (the switches).
  std::vector<std::string> args;
  // The manager to drive (not owned). Null: the process's manager
  // (GetSpeedTestManager), freed with FreeSpeedTestManager when the window
  // is destroyed.
  TQKSpeedTestManager* manager = nullptr;
  // Where definitions are looked up (by the manager's Connect when the
  // window uses the process's manager, and by the generator dialog). Empty:
  // the demo definitions file $(QKHOME)/DB/QKDemoConnections.ini.
  TQKSpeedConnectionDefLookup lookup;
  // The names offered in the definition box; empty: the sections of the
  // demo definitions file.
  std::vector<std::string> definitionNames;
  // The definition the window starts with.
  std::string definitionName = "MSSQL_Demo";
};

class TQKSpeedUIFrm : public QMainWindow {
 public:
  explicit TQKSpeedUIFrm(TQKSpeedUIOptions options = {}, QWidget* parent = nullptr);
  ~TQKSpeedUIFrm() override;

  TQKSpeedTestManager& Manager() const noexcept { return *manager_; }

  // Recomputes the enabled states of the actions (also done on a timer, on
  // every change of the current cell or page, and around runs).
  void UpdateActions();
  // The grid's current cell (column, row), as the switches "C" and "R" set it.
  void SetCurrentCell(int column, int row);
  // Text of a status panel (0 message, 1 version, 2 legal notice).
  QString PanelText(int panel) const;
  // Text of a grid cell.
  QString CellText(int column, int row) const;
  // Writes the results table to the file (CSV or XML by the extension).
  void ExportTo(const std::string& fileName);
  bool ShowErrors() const noexcept { return showErrors_; }

  // The save dialog of the Export command: returns the chosen file name or
  // an empty string when the user cancels. Replaceable (unattended use).
  std::function<QString(QWidget* parent)> SaveDialog;

  // Actions (bound to the menu items and tool buttons).
  QAction* actConnect;
  QAction* actDisconnect;
  QAction* actEditDefinition;
  QAction* actGenData;
  QAction* actTestRunSingle;
  QAction* actTestRunDS;
  QAction* actTestRunTest;
  QAction* actTestRunAll;
  QAction* actTestStop;
  QAction* actTestExit;
  QAction* actLogExport;
  QAction* actLogShowErrors;
  QAction* actHelpAbout;

  // Controls.
  QTabWidget* pgcMain;
  QWidget* tsRegistration;
  QWidget* tsResults;
  QWidget* tsChart;
  QTreeWidget* lvTests;
  QTreeWidget* lvDSs;
  QTableWidget* grdResults;
  QProgressBar* ProgressBar1;
  QComboBox* cbxDefinition;
  TQKSpeedResultsChart* chart;

 protected:
  void closeEvent(QCloseEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void CreateActions();
  void CreateMenus();
  void CreateToolBar();
  void CreateClient();
  void CreateStatusBar();
  void FillLists();
  void SetUpGrid();
  void ApplySwitches(const std::vector<std::string>& args);

  void SetPanel(int panel, const QString& text);
  void ProcessMessages();
  // Runs the command and shows an error it raises through the error display.
  void Guarded(const std::function<void()>& command);

  // Run commands: dataSet / test index, -1 for all.
  void RunSelection(int dataSet, int test);
  void RunSingle();
  void RunDS();
  void RunTest();
  void RunAll();
  void SetSelectionText(int dataSet, int test, bool results);

  void DoConnect();
  void DoDisconnect();
  void DoEditDefinitions();
  void DoGenData();
  void DoExport();
  void DoAbout();
  void CountEdited(int row, const QString& text);

  // Manager events.
  void HandleStart();
  void HandleProgress(TQKSpeedCustomTest* test, int percent);
  void HandleError(const std::exception& e);
  void HandleFinish();

  TQKSpeedTestManager* manager_;
  bool ownsManager_;
  TQKSpeedConnectionDefLookup lookup_;
  bool showErrors_ = false;
  bool closePending_ = false;
  bool fillingGrid_ = false;
  QLabel* panels_[3];
};

// The value of a count cell: the integer of the text (blanks around it
// allowed), or 0 when the text is not an integer.
int32_t QKSpeedCountFromText(const std::string& text) noexcept;

}  // namespace qk
