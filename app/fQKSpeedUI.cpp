/*
 * Main window of the speed tester. It shows the registration lists, a results grid of tests
 * against data sets, and a chart page, all over one test manager. The constructor builds actions,
 * menus, tool bar, pages and status bar, then takes or creates the manager, hooks its four
 * callbacks, picks a definition, builds the matrix and fills the lists and grid. Every run command
 * ends in RunSelection, which clears the cells concerned, runs the manager synchronously, marks
 * data that differ from the floor subject, writes the results back and refreshes the chart.
 * Because the callbacks pump events during a run, UpdateActions keeps only Stop usable and a close
 * waits until the run has returned.
 */
#include "app/fQKSpeedUI.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QProgressBar>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTableWidget>
#include <QThread>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <charconv>

#include "app/QKSpeedChart.h"
#include "app/fQKSpeedGenData.h"
#include "benchmark/QKSpeedCmdLine.h"
#include "benchmark/QKSpeedDemoDefs.h"
#include "benchmark/QKSpeedReg.h"
#include "benchmark/QKSpeedVerify.h"
#include "comp/nzQKCompDispatcher.h"
#include "guix/qt/nzQKGUIxFormsfAbout.h"
#include "guix/qt/nzQKGUIxQtMessages.h"
#include "stan/nzQKStanIni.h"
#include "stan/nzQKStanUtil.h"

namespace qk {

// Unlike QKSpeedIntFromEdit, this trims spaces and tabs, accepts one leading '+', and never
// throws. For example, "\t+12 " gives 12 and "-3" gives -3, while "", "+", "12a" or an
// out-of-range value give 0.
int32_t QKSpeedCountFromText(const std::string& text) noexcept {
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
  const char* first = text.data() + b;
  const char* last = text.data() + e;
  if (first < last && *first == '+') ++first;
  int32_t v = 0;
  auto [p, ec] = std::from_chars(first, last, v);
  if (first == last || ec != std::errc() || p != last) return 0;
  return v;
}

namespace {

// Length of the pause in HandleFinish that keeps the full progress bar visible.
constexpr int kFinishPauseMs = 500;
const char* const kSkyBlue = "#A6CAF0";

// The editor of the count column reports every keystroke, so the count
// follows the text as the user types.
class TCountDelegate : public QStyledItemDelegate {
 public:
  TCountDelegate(QObject* parent, std::function<void(int row, const QString&)> edited)
      : QStyledItemDelegate(parent), edited_(std::move(edited)) {}
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                        const QModelIndex& index) const override {
    QWidget* w = QStyledItemDelegate::createEditor(parent, option, index);
    // Only line-edit editors in column 1, the Times column, get the per-keystroke hookup. Editors
    // in other columns are returned unchanged.
    if (auto* edit = qobject_cast<QLineEdit*>(w); edit && index.column() == 1) {
      const int row = index.row();
      auto edited = edited_;
      // The connection holds its own copy of the callback and uses the editor as its context, so
      // it ends when the editor is destroyed.
      QObject::connect(edit, &QLineEdit::textEdited, edit, [edited, row](const QString& t) { edited(row, t); });
    }
    return w;
  }

 private:
  std::function<void(int, const QString&)> edited_;
};

// A header bar: white bold text on sky blue.
QLabel* HeaderBar(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setStyleSheet(QString("background-color: %1; color: white; font-weight: bold; padding: 2px 4px;").arg(kSkyBlue));
  return l;
}

QTreeWidget* ListView(QWidget* parent, const QStringList& columns, const std::vector<int>& widths) {
  auto* v = new QTreeWidget(parent);
  v->setHeaderLabels(columns);
  v->setRootIsDecorated(false);
  v->setItemsExpandable(false);
  v->setAllColumnsShowFocus(true);
  v->setSelectionBehavior(QAbstractItemView::SelectRows);
  v->setSelectionMode(QAbstractItemView::SingleSelection);
  v->setFrameShape(QFrame::NoFrame);
  v->setStyleSheet("QTreeWidget::item { border-right: 1px solid #d0d0d0; border-bottom: 1px solid #d0d0d0; }");
  // Widths apply to the leading columns in order. Columns beyond the list keep Qt's default width.
  for (size_t i = 0; i < widths.size(); ++i) v->setColumnWidth(int(i), widths[i]);
  return v;
}

std::vector<std::string> DemoDefinitionNames() {
  std::vector<std::string> r;
  try {
    TQKIniFile ini(QKSpeedDemoDefinitionsFile());
    // Every section except the settings one counts as a definition name; the comparison ignores
    // case.
    for (const std::string& s : ini.ReadSections())
      if (!QKSameTextNoCase(s, "QorvikSettings")) r.push_back(s);
  } catch (const std::exception&) {
    // An unreadable file offers no names; Connect reports it.
  }
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation and destruction
// ---------------------------------------------------------------------------

TQKSpeedUIFrm::TQKSpeedUIFrm(TQKSpeedUIOptions o, QWidget* parent)
    : QMainWindow(parent), manager_(o.manager), ownsManager_(o.manager == nullptr) {
  setWindowTitle("Qorvik Speed Tester");
  setGeometry(283, 117, 714, 452);
  QFont f("Tahoma");
  f.setPointSize(8);
  setFont(f);

  // The order matters. Actions must exist before the menus and tool bar add them, the tool bar
  // creates cbxDefinition, and the status bar panels must exist before SetPanel below.
  CreateActions();
  CreateMenus();
  CreateToolBar();
  CreateClient();
  CreateStatusBar();

  // The status bar's version panels.
  TQKFileVersion v;
  QKFileVersionInfo(QKProgramFile(), v);
  SetPanel(0, QString());
  SetPanel(1, "Version: " + QString::fromStdString(v.version));
  SetPanel(2, QString::fromStdString(v.legalNotice));

  // The manager and its events.
  if (ownsManager_) manager_ = GetSpeedTestManager();
  // The options' lookup wins; otherwise definitions are read from the demo definitions file. A
  // manager supplied without a lookup keeps whatever lookup it already had.
  lookup_ = o.lookup ? o.lookup : QKSpeedDefaultConnectionDefLookup(QKSpeedDemoDefinitionsFile());
  if (ownsManager_ || o.lookup) manager_->SetConnectionDefLookup(lookup_);
  // These callbacks capture this, which is why the destructor clears them.
  manager_->OnStart = [this](TQKSpeedTestManager*) { HandleStart(); };
  manager_->OnProgress = [this](TQKSpeedTestManager*, TQKSpeedCustomTest* t, int p) { HandleProgress(t, p); };
  manager_->OnError = [this](TQKSpeedTestManager*, const std::exception& e) { HandleError(e); };
  manager_->OnFinish = [this](TQKSpeedTestManager*) { HandleFinish(); };

  // The definition: the "Def" switch, else the given default.
  std::string defName = o.definitionName;
  // A "Def" switch whose value is "1" is ignored and the default name is kept.
  if (auto d = QKSpeedFindSwitch(o.args, "Def"); d && *d != "1") defName = *d;
  manager_->SetConnectionDefName(defName);
  std::vector<std::string> names = o.definitionNames.empty() ? DemoDefinitionNames() : o.definitionNames;
  for (const std::string& n : names) cbxDefinition->addItem(QString::fromStdString(n));
  // The combo is editable, so a name missing from the list is still shown as its text.
  cbxDefinition->setCurrentText(QString::fromStdString(defName));
  // This is connected only after the combo is filled, so adding the items does not send spurious
  // names to the manager.
  connect(cbxDefinition, &QComboBox::currentTextChanged, this, [this](const QString& t) {
    // While a run is going, a changed name is not passed on and the manager keeps the old
    // definition.
    if (!manager_->Running()) manager_->SetConnectionDefName(t.toStdString());
  });
  manager_->BuildMatrix();

  FillLists();
  SetUpGrid();

  // Work that other threads finish comes back through the dispatcher: its
  // wake-up queues a pump on this event loop.
  TQKCompDispatcher::Instance().SetWakeup([] {
    // Queuing on the application object makes Pump run later on this event loop, whichever thread
    // calls the wake-up. Exceptions from pumped work are shown without a parent window.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [] {
          try {
            TQKCompDispatcher::Instance().Pump();
          } catch (const std::exception& e) {
            QKGUIxShowException(nullptr, e);
          }
        },
        Qt::QueuedConnection);
  });

  // Enabled states follow the state of the manager and the grid.
  auto* idle = new QTimer(this);
  // Polling every 250 ms catches state changes that no signal reports, such as a connect done
  // elsewhere.
  idle->setInterval(250);
  connect(idle, &QTimer::timeout, this, &TQKSpeedUIFrm::UpdateActions);
  idle->start();

  pgcMain->setCurrentWidget(tsResults);
  grdResults->setFocus();
  UpdateActions();
  // Switches come last because they may connect, move the current cell and start a run, all of
  // which need the grid and the manager ready.
  ApplySwitches(o.args);
}

TQKSpeedUIFrm::~TQKSpeedUIFrm() {
  // The window's hooks are cleared first. A manager supplied through the options may outlive the
  // window, and it must not call a callback that captures this.
  TQKCompDispatcher::Instance().SetWakeup({});
  manager_->OnStart = nullptr;
  manager_->OnProgress = nullptr;
  manager_->OnError = nullptr;
  manager_->OnFinish = nullptr;
  // Only a manager the window created is freed. A failure there is shown rather than thrown out of
  // the destructor.
  if (ownsManager_) {
    try {
      FreeSpeedTestManager();
    } catch (const std::exception& e) {
      QKGUIxShowException(nullptr, e);
    }
  }
}

void TQKSpeedUIFrm::CreateActions() {
  // Each action gets a standard icon, an optional shortcut and a tool tip made from the caption
  // without '&' (for example, "&Connect" becomes "Connect"). Its trigger runs the handler through
  // Guarded, so an exception becomes a message box and the enabled states are refreshed.
  auto make = [this](const char* caption, QKeySequence key, QStyle::StandardPixmap icon,
                     void (TQKSpeedUIFrm::*handler)()) {
    auto* a = new QAction(style()->standardIcon(icon), caption, this);
    if (!key.isEmpty()) a->setShortcut(key);
    a->setToolTip(QString(caption).remove('&'));
    connect(a, &QAction::triggered, this, [this, handler] { Guarded([this, handler] { (this->*handler)(); }); });
    return a;
  };
  actConnect = make("&Connect", QKeySequence(Qt::Key_F7), QStyle::SP_DriveNetIcon, &TQKSpeedUIFrm::DoConnect);
  actDisconnect = make("&Disconnect", {}, QStyle::SP_BrowserStop, &TQKSpeedUIFrm::DoDisconnect);
  actEditDefinition = make("&Edit Definitions", QKeySequence(Qt::CTRL | Qt::Key_N), QStyle::SP_FileDialogDetailedView,
                           &TQKSpeedUIFrm::DoEditDefinitions);
  actGenData = make("Generate Data...", QKeySequence(Qt::CTRL | Qt::Key_G), QStyle::SP_FileDialogNewFolder,
                    &TQKSpeedUIFrm::DoGenData);
  actTestRunSingle = make("Run &Single", QKeySequence(Qt::SHIFT | Qt::Key_F9), QStyle::SP_MediaPlay,
                          &TQKSpeedUIFrm::RunSingle);
  actTestRunDS = make("Run &DS", QKeySequence(Qt::CTRL | Qt::Key_F9), QStyle::SP_ArrowDown, &TQKSpeedUIFrm::RunDS);
  actTestRunTest = make("Run &Test", QKeySequence(Qt::Key_F9), QStyle::SP_ArrowRight, &TQKSpeedUIFrm::RunTest);
  actTestRunAll = make("Run &All", QKeySequence(Qt::ALT | Qt::Key_F9), QStyle::SP_MediaSeekForward,
                       &TQKSpeedUIFrm::RunAll);
  // Stop is built by hand and is not Guarded. It only calls manager_->Stop, which stays usable
  // during a run.
  actTestStop = new QAction(style()->standardIcon(QStyle::SP_MediaStop), "St&op", this);
  actTestStop->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F2));
  actTestStop->setToolTip("Stop");
  // Stop only sets the request; the run loop ends before its next cell.
  connect(actTestStop, &QAction::triggered, this, [this] { manager_->Stop(); });
  actTestExit = new QAction("E&xit", this);
  connect(actTestExit, &QAction::triggered, this, &QWidget::close);
  actLogExport = make("&Export...", QKeySequence(Qt::CTRL | Qt::Key_S), QStyle::SP_DialogSaveButton,
                      &TQKSpeedUIFrm::DoExport);
  actLogShowErrors = new QAction("&Show Errors", this);
  actLogShowErrors->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));
  actLogShowErrors->setCheckable(true);
  // This flag decides in HandleError whether an error is shown in a message box.
  connect(actLogShowErrors, &QAction::toggled, this, [this](bool on) { showErrors_ = on; });
  actHelpAbout = make("&About...", {}, QStyle::SP_MessageBoxInformation, &TQKSpeedUIFrm::DoAbout);
  // The three hinted run buttons of the tool bar.
  actTestRunSingle->setToolTip("Run the current cell");
  actTestRunDS->setToolTip("Run all tests of the current data set");
  actTestRunTest->setToolTip("Run the current test on all data sets");
}

void TQKSpeedUIFrm::CreateMenus() {
  QMenu* test = menuBar()->addMenu("&Test");
  test->addActions({actTestRunSingle, actTestRunDS, actTestRunTest, actTestRunAll, actTestStop});
  test->addSeparator();
  test->addAction(actTestExit);
  QMenu* log = menuBar()->addMenu("&Log");
  log->addAction(actLogExport);
  log->addSeparator();
  log->addAction(actLogShowErrors);
  QMenu* conn = menuBar()->addMenu("&Connection");
  conn->addActions({actConnect, actDisconnect});
  conn->addSeparator();
  conn->addActions({actEditDefinition, actGenData});
  QMenu* help = menuBar()->addMenu("&Help");
  help->addAction(actHelpAbout);
}

void TQKSpeedUIFrm::CreateToolBar() {
  QToolBar* tb = addToolBar("Tools");
  tb->setObjectName("tbMain");
  tb->setMovable(false);
  tb->setIconSize(QSize(18, 17));
  tb->setFixedHeight(31);
  tb->setStyleSheet("QToolBar { background: white; border: 1px solid gray; } "
                    "QToolButton { min-width: 22px; max-width: 22px; min-height: 21px; max-height: 21px; }");
  tb->addAction(actConnect);
  tb->addSeparator();
  tb->addActions({actTestRunSingle, actTestRunDS, actTestRunTest, actTestRunAll, actTestStop});
  tb->addSeparator();
  tb->addActions({actLogExport, actHelpAbout});
  tb->addSeparator();
  // The connection definition every subject connects through.
  auto* label = new QLabel(" Definition: ", tb);
  tb->addWidget(label);
  cbxDefinition = new QComboBox(tb);
  cbxDefinition->setObjectName("cbxDefinition");
  // Editable so that a definition not in the list can be typed.
  cbxDefinition->setEditable(true);
  cbxDefinition->setMinimumContentsLength(18);
  cbxDefinition->setToolTip("Connection definition used by Connect and Generate Data");
  tb->addWidget(cbxDefinition);
}

void TQKSpeedUIFrm::CreateClient() {
  auto* client = new QWidget(this);
  auto* layout = new QVBoxLayout(client);
  layout->setContentsMargins(4, 4, 4, 0);
  layout->setSpacing(0);

  pgcMain = new QTabWidget(client);
  pgcMain->setDocumentMode(true);

  // Registration: tests on the left, subjects on the right.
  tsRegistration = new QWidget(pgcMain);
  auto* regLayout = new QHBoxLayout(tsRegistration);
  regLayout->setContentsMargins(0, 0, 0, 0);
  auto* splitter = new QSplitter(Qt::Horizontal, tsRegistration);
  auto* left = new QWidget(splitter);
  auto* leftLayout = new QVBoxLayout(left);
  leftLayout->setContentsMargins(0, 0, 0, 0);
  leftLayout->setSpacing(0);
  leftLayout->addWidget(HeaderBar("Tests", left));
  lvTests = ListView(left, {"Name", "Description"}, {100, 220});
  lvTests->setObjectName("lvTests");
  leftLayout->addWidget(lvTests);
  auto* right = new QWidget(splitter);
  auto* rightLayout = new QVBoxLayout(right);
  rightLayout->setContentsMargins(0, 0, 0, 0);
  rightLayout->setSpacing(0);
  rightLayout->addWidget(HeaderBar("DataSets", right));
  lvDSs = ListView(right, {"Name", "Description"}, {100, 250});
  lvDSs->setObjectName("lvDSs");
  rightLayout->addWidget(lvDSs);
  splitter->addWidget(left);
  splitter->addWidget(right);
  splitter->setSizes({327, 380});
  regLayout->addWidget(splitter);
  pgcMain->addTab(tsRegistration, "Registration");

  // Results: the grid above a panel with the progress bar.
  tsResults = new QWidget(pgcMain);
  auto* resLayout = new QVBoxLayout(tsResults);
  resLayout->setContentsMargins(0, 0, 0, 0);
  resLayout->setSpacing(0);
  grdResults = new QTableWidget(tsResults);
  grdResults->setObjectName("grdResults");
  // The built-in headers are hidden. Row 0 (data set names) and column 0 (test names) are ordinary
  // items that act as headers.
  grdResults->horizontalHeader()->hide();
  grdResults->verticalHeader()->hide();
  grdResults->setSelectionMode(QAbstractItemView::SingleSelection);
  grdResults->setSelectionBehavior(QAbstractItemView::SelectItems);
  // AnyKeyPressed lets typing on a cell start editing it, as in a spreadsheet.
  grdResults->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                              QAbstractItemView::AnyKeyPressed);
  grdResults->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  grdResults->verticalHeader()->setDefaultSectionSize(22);
  // The delegate reports each keystroke in the Times column, and itemChanged below reports
  // committed edits. Both update the test's count through CountEdited.
  grdResults->setItemDelegate(new TCountDelegate(grdResults, [this](int row, const QString& t) { CountEdited(row, t); }));
  connect(grdResults, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* it) {
    // fillingGrid_ filters out the itemChanged signals caused by SetUpGrid and SetSelectionText
    // writing cell texts themselves.
    if (!fillingGrid_ && it->column() == 1 && it->row() >= 1) CountEdited(it->row(), it->text());
  });
  connect(grdResults, &QTableWidget::currentCellChanged, this, [this](int row, int col, int, int) {
    // Row 0 and column 0 are fixed: the current cell stays in the body.
    if ((row == 0 || col == 0) && grdResults->rowCount() > 1 && grdResults->columnCount() > 1) {
      QTimer::singleShot(0, this, [this, row, col] { SetCurrentCell(col < 1 ? 1 : col, row < 1 ? 1 : row); });
    }
    UpdateActions();
  });
  resLayout->addWidget(grdResults, 1);
  auto* bottom = new QWidget(tsResults);
  bottom->setFixedHeight(41);
  auto* bottomLayout = new QHBoxLayout(bottom);
  bottomLayout->setContentsMargins(4, 8, 4, 8);
  ProgressBar1 = new QProgressBar(bottom);
  ProgressBar1->setObjectName("ProgressBar1");
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);
  bottomLayout->addWidget(ProgressBar1);
  resLayout->addWidget(bottom);
  pgcMain->addTab(tsResults, "Results");

  // Chart: seconds per test, one bar per subject.
  chart = new TQKSpeedResultsChart(pgcMain);
  tsChart = chart;
  pgcMain->addTab(tsChart, "Chart");
  connect(pgcMain, &QTabWidget::currentChanged, this, [this](int) {
    // The chart is redrawn when its page becomes current. RunSelection also redraws it after each
    // run.
    if (pgcMain->currentWidget() == tsChart) chart->Refresh(*manager_);
    UpdateActions();
  });

  layout->addWidget(pgcMain, 1);
  setCentralWidget(client);
}

void TQKSpeedUIFrm::CreateStatusBar() {
  QStatusBar* sb = statusBar();
  sb->setObjectName("stbDown");
  // The first panel's width here is only initial; resizeEvent recomputes it.
  const int widths[3] = {430, 100, 144};
  for (int i = 0; i < 3; ++i) {
    panels_[i] = new QLabel(sb);
    panels_[i]->setFrameShape(QFrame::Panel);
    panels_[i]->setFrameShadow(QFrame::Sunken);
    panels_[i]->setFixedWidth(widths[i]);
    sb->addWidget(panels_[i]);
  }
}

void TQKSpeedUIFrm::FillLists() {
  // Rows follow the manager's test and data set order, so a list row index is the manager index
  // that RunDS and RunTest use.
  for (int t = 0; t < manager_->TestCount(); ++t)
    lvTests->addTopLevelItem(new QTreeWidgetItem(QStringList{QString::fromStdString(manager_->Tests(t)->GetName()),
                                                             QString::fromStdString(manager_->Tests(t)->GetDescription())}));
  for (int s = 0; s < manager_->DataSetCount(); ++s)
    lvDSs->addTopLevelItem(new QTreeWidgetItem(QStringList{QString::fromStdString(manager_->DataSets(s)->GetName()),
                                                           QString::fromStdString(manager_->DataSets(s)->GetDescription())}));
  ProcessMessages();
}

void TQKSpeedUIFrm::SetUpGrid() {
  fillingGrid_ = true;
  // Cell (t + 1, s + 2) holds test t on data set s, and column 1 holds each test's count. For
  // example, 3 tests and 2 data sets give 4 rows by 4 columns, and test 0 on data set 1 is at (1,
  // 3).
  const int rows = manager_->TestCount() + 1;
  const int cols = manager_->DataSetCount() + 2;
  grdResults->setRowCount(rows);
  grdResults->setColumnCount(cols);
  const QBrush fixed = palette().brush(QPalette::Button);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      auto* it = new QTableWidgetItem();
      if (r == 0 || c == 0) {
        // Header cells are only enabled, so they cannot be selected or edited.
        it->setFlags(Qt::ItemIsEnabled);
        it->setBackground(fixed);
      } else {
        it->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable);
        // Result columns are right-aligned; the Times column keeps the default alignment.
        if (c >= 2) it->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
      }
      grdResults->setItem(r, c, it);
    }
  grdResults->item(0, 1)->setText("Times");
  for (int t = 0; t < manager_->TestCount(); ++t) {
    grdResults->item(t + 1, 0)->setText(QString::fromStdString(manager_->Tests(t)->GetName()));
    grdResults->item(t + 1, 1)->setText(QString::number(manager_->TestTimes(t)));
  }
  for (int s = 0; s < manager_->DataSetCount(); ++s)
    grdResults->item(0, s + 2)->setText(QString::fromStdString(manager_->DataSets(s)->GetName()));
  const int widths[5] = {107, 64, 64, 64, 64};
  // The first five columns take widths from the table and every later column takes 64.
  for (int c = 0; c < cols; ++c) grdResults->setColumnWidth(c, c < 5 ? widths[c] : 64);
  // Test and subject names widen their columns where the font needs it.
  auto widen = [this](int c, const QString& text) {
    // The text width plus 16 pixels of padding is used. A column is only widened, never narrowed.
    const int w = grdResults->fontMetrics().horizontalAdvance(text) + 16;
    if (w > grdResults->columnWidth(c)) grdResults->setColumnWidth(c, w);
  };
  for (int r = 1; r < rows; ++r) widen(0, grdResults->item(r, 0)->text());
  for (int c = 2; c < cols; ++c) widen(c, grdResults->item(0, c)->text());
  // The initial current cell is the first test's count.
  if (rows > 1 && cols > 1) grdResults->setCurrentCell(1, 1);
  fillingGrid_ = false;
  ProcessMessages();
}

void TQKSpeedUIFrm::ApplySwitches(const std::vector<std::string>& args) {
  TQKSpeedSwitchPlan plan;
  try {
    // Invalid switches are shown and none of the plan is applied.
    plan = QKSpeedReadSwitches(args);
  } catch (const std::exception& e) {
    QKGUIxShowException(this, e);
    return;
  }
  if (plan.connect) Guarded([this] { DoConnect(); });
  // SetCurrentCell clamps the plan's column and row into the grid body.
  SetCurrentCell(plan.column, plan.row);
  // The run commands are invoked directly, without their enabled test.
  switch (plan.run) {
    case TQKSpeedSwitchPlan::TRun::single: Guarded([this] { RunSingle(); }); break;
    case TQKSpeedSwitchPlan::TRun::dataSet: Guarded([this] { RunDS(); }); break;
    case TQKSpeedSwitchPlan::TRun::test: Guarded([this] { RunTest(); }); break;
    case TQKSpeedSwitchPlan::TRun::all: Guarded([this] { RunAll(); }); break;
    case TQKSpeedSwitchPlan::TRun::none: break;
  }
}

// ---------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------

void TQKSpeedUIFrm::UpdateActions() {
  const bool running = manager_->Running();
  // Having a resolved connection definition counts as connected. Every run action needs it and
  // needs no run in progress.
  const bool connected = manager_->ConnectionDef() != nullptr;
  const int col = grdResults->currentColumn();
  const int row = grdResults->currentRow();
  const bool canRun = !running && connected;
  actConnect->setEnabled(!running);
  actDisconnect->setEnabled(!running);
  actEditDefinition->setEnabled(!running);
  actGenData->setEnabled(!running);
  // The enabled states follow the grid's current cell. Single needs a result cell, DS a data set
  // column and Test a test row, so a current cell in the Times column allows Run Test but not Run
  // DS.
  actTestRunSingle->setEnabled(col >= 2 && row >= 1 && canRun);
  actTestRunDS->setEnabled(col >= 2 && canRun);
  actTestRunTest->setEnabled(row >= 1 && canRun);
  actTestRunAll->setEnabled(canRun);
  actTestStop->setEnabled(running);
  // Exit is disabled during a run; a window close request is handled by closeEvent instead.
  actTestExit->setEnabled(!running);
  actLogExport->setEnabled(!running);
  actLogShowErrors->setChecked(showErrors_);
  actHelpAbout->setEnabled(!running);
  cbxDefinition->setEnabled(!running);
}

void TQKSpeedUIFrm::SetCurrentCell(int column, int row) {
  const int cols = grdResults->columnCount(), rows = grdResults->rowCount();
  // A grid with no body cell is left untouched. Otherwise out-of-range values are clamped: (0, 0)
  // becomes (1, 1), and column 99 on a 4-column grid becomes column 3.
  if (cols < 2 || rows < 2) return;
  column = std::clamp(column, 1, cols - 1);
  row = std::clamp(row, 1, rows - 1);
  grdResults->setCurrentCell(row, column);
  UpdateActions();
}

// panel must be 0, 1 or 2; there is no range check.
QString TQKSpeedUIFrm::PanelText(int panel) const { return panels_[panel]->text(); }

QString TQKSpeedUIFrm::CellText(int column, int row) const {
  const QTableWidgetItem* it = grdResults->item(row, column);
  // A cell outside the grid yields an empty string.
  return it ? it->text() : QString();
}

void TQKSpeedUIFrm::SetPanel(int panel, const QString& text) { panels_[panel]->setText(text); }

void TQKSpeedUIFrm::ProcessMessages() { QCoreApplication::processEvents(); }

void TQKSpeedUIFrm::Guarded(const std::function<void()>& command) {
  try {
    command();
  } catch (const std::exception& e) {
    QKGUIxShowException(this, e);
  }
  UpdateActions();
}

void TQKSpeedUIFrm::resizeEvent(QResizeEvent* e) {
  QMainWindow::resizeEvent(e);
  // The first panel takes what the two fixed panels and 12 pixels leave, with a minimum of 50. For
  // example, a 714-pixel bar gives 714 - 100 - 144 - 12 = 458.
  const int w = statusBar()->width() - panels_[1]->width() - panels_[2]->width() - 12;
  panels_[0]->setFixedWidth(std::max(w, 50));
}

void TQKSpeedUIFrm::closeEvent(QCloseEvent* e) {
  // The manager cannot go while its run loop is on the stack: a close during
  // a run stops the run and closes the window when the run has returned.
  if (manager_->Running()) {
    manager_->Stop();
    closePending_ = true;
    e->ignore();
    return;
  }
  QMainWindow::closeEvent(e);
}

// ---------------------------------------------------------------------------
// Runs
// ---------------------------------------------------------------------------

void TQKSpeedUIFrm::SetSelectionText(int dataSet, int test, bool results) {
  // A negative index selects every data set or test. For example, dataSet = -1 with 3 data sets
  // covers 0..2, and a count of zero makes the loop empty.
  const int s0 = dataSet < 0 ? 0 : dataSet, s1 = dataSet < 0 ? manager_->DataSetCount() - 1 : dataSet;
  const int t0 = test < 0 ? 0 : test, t1 = test < 0 ? manager_->TestCount() - 1 : test;
  const TQKFormatSettings& fs = QKDefaultFormatSettings();
  fillingGrid_ = true;
  for (int s = s0; s <= s1; ++s)
    for (int t = t0; t <= t1; ++t) {
      QTableWidgetItem* it = grdResults->item(t + 1, s + 2);
      if (!it) continue;
      if (!results) {
        it->setText(QString());
        it->setToolTip(QString());
        continue;
      }
      const TQKSpeedCustomTest* inst = manager_->MatrixBuilt() ? manager_->Instances(s, t) : nullptr;
      // When the matrix is not built or has no instance for the cell, "---" is shown.
      const QString text = inst ? QString::fromStdString(inst->GetResultText(fs)) : QString("---");
      it->setText(text);
      // A failed cell's whole text is also its tool tip (the column is narrow).
      it->setToolTip(inst && inst->Ticks() < 0 ? text : QString());
    }
  fillingGrid_ = false;
  ProcessMessages();
}

void TQKSpeedUIFrm::RunSelection(int dataSet, int test) {
  // This prevents a second run from starting inside the first one while callbacks pump events.
  if (manager_->Running()) return;
  // Indexes past the end are ignored, and negative ones mean all, as in SetSelectionText.
  if (dataSet >= manager_->DataSetCount() || test >= manager_->TestCount()) return;
  // The cells are cleared first so old results do not show while the run is going.
  SetSelectionText(dataSet, test, false);
  // A null test or data set means all of them. Run returns only when the run is over, which is why
  // the results can be written right after it.
  manager_->Run(test < 0 ? nullptr : manager_->Tests(test), dataSet < 0 ? nullptr : manager_->DataSets(dataSet));
  // Cells whose data differ from the hand-written floor's say so.
  const int floor = manager_->IndexOfDataSet(QKSpeedFloorSubject());
  if (manager_->VerifyData() && floor >= 0) QKSpeedMarkWrongData(*manager_, floor);
  SetSelectionText(dataSet, test, true);
  chart->Refresh(*manager_);
  UpdateActions();
  if (closePending_) {
    closePending_ = false;
    // The close is queued so that it happens after this call, and the run that was on the stack,
    // have unwound.
    QTimer::singleShot(0, this, &QWidget::close);
  }
}

void TQKSpeedUIFrm::RunSingle() {
  // This maps the current cell to manager indexes. For example, column 3 and row 2 give data set 1
  // and test 1. The Times column gives s = -1, so nothing runs.
  const int s = grdResults->currentColumn() - 2, t = grdResults->currentRow() - 1;
  if (s < 0 || t < 0) return;
  RunSelection(s, t);
}

void TQKSpeedUIFrm::RunDS() {
  // On the registration page the subject is the selected list row; with
  // none selected there is nothing to run.
  const int s = pgcMain->currentWidget() == tsResults || pgcMain->currentWidget() == tsChart
                    ? grdResults->currentColumn() - 2
                    : (lvDSs->currentItem() ? lvDSs->indexOfTopLevelItem(lvDSs->currentItem()) : -1);
  if (s < 0) return;
  RunSelection(s, -1);
}

void TQKSpeedUIFrm::RunTest() {
  // This picks the test the same way RunDS picks the data set: the grid row on the results and
  // chart pages, the list selection on the registration page.
  const int t = pgcMain->currentWidget() == tsResults || pgcMain->currentWidget() == tsChart
                    ? grdResults->currentRow() - 1
                    : (lvTests->currentItem() ? lvTests->indexOfTopLevelItem(lvTests->currentItem()) : -1);
  if (t < 0) return;
  RunSelection(-1, t);
}

void TQKSpeedUIFrm::RunAll() { RunSelection(-1, -1); }

void TQKSpeedUIFrm::CountEdited(int row, const QString& text) {
  const int t = row - 1;
  // Rows outside the tests are ignored. Text that does not parse sets the count to 0 through
  // QKSpeedCountFromText.
  if (t < 0 || t >= manager_->TestCount()) return;
  manager_->SetTestTimes(t, QKSpeedCountFromText(text.toStdString()));
}

// ---------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------

void TQKSpeedUIFrm::DoConnect() {
  // The Running check is repeated here because ApplySwitches calls this without checking the
  // action's enabled state.
  if (manager_->Running()) return;
  manager_->Connect();
}

void TQKSpeedUIFrm::DoDisconnect() {
  if (manager_->Running()) return;
  manager_->Disconnect();
}

void TQKSpeedUIFrm::DoEditDefinitions() {
  const std::string file = QKExpandVariables("$(QKHOME)/DB/QKDemoConnections.ini");
  // A failure to open the file is raised, and Guarded shows it.
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(file))))
    throw EQKSpeedFileError("Cannot open " + file);
}

// The dialog opens its own connection to the manager's current definition through the window's
// lookup. A lookup or connection error propagates to Guarded.
void TQKSpeedUIFrm::DoGenData() { TQKSpeedGenDataFrm::Execute(manager_->ConnectionDefName(), lookup_, this); }

void TQKSpeedUIFrm::ExportTo(const std::string& fileName) { QKSpeedExportResults(*manager_, fileName); }

void TQKSpeedUIFrm::DoExport() {
  QString file;
  // When SaveDialog is set it replaces the file dialog, and an empty result means cancel.
  if (SaveDialog) {
    file = SaveDialog(this);
  } else {
    QFileDialog dlg(this);
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    dlg.setNameFilters({"CSV file (*.csv)", "XML file (*.xml)"});
    // A name typed without an extension takes the one of the chosen format.
    connect(&dlg, &QFileDialog::filterSelected, &dlg, [&dlg](const QString& f) {
      dlg.setDefaultSuffix(f.contains("*.xml") ? "xml" : "csv");
    });
    dlg.setDefaultSuffix("csv");
    if (dlg.exec() == QDialog::Accepted && !dlg.selectedFiles().isEmpty()) file = dlg.selectedFiles().front();
  }
  // A cancelled dialog exports nothing.
  if (file.isEmpty()) return;
  ExportTo(file.toStdString());
}

void TQKSpeedUIFrm::DoAbout() { TfrmQKGUIxFormsAbout::Execute({}, {}, this); }

// ---------------------------------------------------------------------------
// Manager events
// ---------------------------------------------------------------------------

void TQKSpeedUIFrm::HandleStart() {
  UpdateActions();
  // UpdateActions still runs for a hidden window, but the progress widgets are left alone.
  if (!isVisible()) return;
  ProgressBar1->setValue(0);
  SetPanel(0, "Starting ...");
  ProcessMessages();
  // One more round for what the first one posted; never waits for an event,
  // so a run cannot hang on a quiet queue.
  ProcessMessages();
}

void TQKSpeedUIFrm::HandleProgress(TQKSpeedCustomTest* test, int percent) {
  if (!isVisible()) return;
  ProgressBar1->setValue(percent);
  // This builds text such as "Done %40; <data set class>; <test class>". The parts after the
  // percentage appear only when a data set or a test is known.
  QString text = "Done %" + QString::number(percent);
  if (auto* db = dynamic_cast<TQKSpeedCustomDBTest*>(test); db && db->DataSet())
    text += "; " + QString::fromStdString(db->DataSet()->ClassType()->GetName());
  if (test) text += "; " + QString::fromStdString(test->ClassType()->GetName());
  SetPanel(0, text);
  // Stop is executed here.
  UpdateActions();
  // Pumping here is what lets a Stop click be handled mid-run; UpdateActions just above has
  // enabled Stop.
  ProcessMessages();
}

void TQKSpeedUIFrm::HandleError(const std::exception& e) {
  // A message box appears only with Show Errors checked, while the panel always shows that an
  // error occurred.
  if (showErrors_) QKGUIxShowException(this, e);
  SetPanel(0, "Error !");
}

void TQKSpeedUIFrm::HandleFinish() {
  if (!isVisible()) return;
  ProgressBar1->setValue(100);
  SetPanel(0, "Finishing ...");
  // The pause lets the user see the finished bar; the window repaints but
  // takes no input meanwhile.
  QDeadlineTimer until(kFinishPauseMs);
  // The loop pumps non-input events in 20 ms slices with 10 ms sleeps until 500 ms have passed.
  while (!until.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
    QThread::msleep(10);
  }
  // After the pause the bar and the first panel are reset for the next run.
  ProgressBar1->setValue(0);
  SetPanel(0, QString());
  ProcessMessages();
}

}  // namespace qk
