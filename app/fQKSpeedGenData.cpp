/*
 * Fills two benchmark tables through the dialog's own connection and generator session.
 * OpenConnection must run before either Gen button can work: it resolves the definition, opens a
 * new connection and builds the session on it. Each button parses its edit, creates the tables,
 * then calls the generator with the seed options and a progress callback that moves the bar and
 * pumps non-input events. Generate disables both buttons around that work and shows any exception.
 * Execute runs the whole sequence as a modal dialog.
 */
#include "app/fQKSpeedGenData.h"

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>
#include <charconv>

#include "benchmark/QKSpeedGenData.h"
#include "benchmark/QKSpeedRawODBC.h"
#include "guix/qt/nzQKGUIxQtMessages.h"

namespace qk {

// Only spaces are trimmed, then the rest must parse completely as an int32. For example, "  42 "
// gives 42. An empty string, "4x", "+5" (from_chars takes no plus sign) or "9999999999" (out of
// range) all throw.
int32_t QKSpeedIntFromEdit(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && text[b] == ' ') ++b;
  while (e > b && text[e - 1] == ' ') --e;
  int32_t v = 0;
  auto [p, ec] = std::from_chars(text.data() + b, text.data() + e, v);
  if (b == e || ec != std::errc() || p != text.data() + e)
    throw EQKConvertError("'" + text + "' is not a valid integer value");
  return v;
}

TQKSpeedGenDataFrm::TQKSpeedGenDataFrm(QWidget* parent) : TfrmQKGUIxFormsOptsBase(parent) {
  setWindowTitle("Generate Data");
  setWindowFlags(windowFlags() | Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint);
  setMinimumSize(390, 176);
  TitleLabel()->setText("Enter number and press \"Gen\" to fill specified table");
  CancelButton()->hide();

  auto* g = new QGridLayout(OptionsPanel());
  g->setContentsMargins(8, 8, 8, 8);
  g->addWidget(new QLabel("Fill QKQA_Categories (with BLOBs) by records:", OptionsPanel()), 0, 0);
  Edit1 = new QLineEdit("200", OptionsPanel());
  Edit1->setObjectName("Edit1");
  Edit1->setMaximumWidth(60);
  g->addWidget(Edit1, 0, 1);
  Button1 = new QPushButton("Gen", OptionsPanel());
  Button1->setObjectName("Button1");
  g->addWidget(Button1, 0, 2);
  g->addWidget(new QLabel("Fill QKQA_Products (no BLOBs) by records (1000 x)", OptionsPanel()), 1, 0);
  Edit2 = new QLineEdit("200", OptionsPanel());
  Edit2->setObjectName("Edit2");
  Edit2->setMaximumWidth(60);
  g->addWidget(Edit2, 1, 1);
  Button2 = new QPushButton("Gen", OptionsPanel());
  Button2->setObjectName("Button2");
  g->addWidget(Button2, 1, 2);
  ProgressBar1 = new QProgressBar(OptionsPanel());
  ProgressBar1->setObjectName("ProgressBar1");
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);
  g->addWidget(ProgressBar1, 2, 0, 1, 3);
  g->setRowStretch(3, 1);

  // 390 x 176 of client area, or what the labels need in this font.
  resize(std::max(390, sizeHint().width()), std::max(216, sizeHint().height()));

  connect(Button1, &QPushButton::clicked, this, [this] { Generate(true); });
  connect(Button2, &QPushButton::clicked, this, [this] { Generate(false); });
}

TQKSpeedGenDataFrm::~TQKSpeedGenDataFrm() = default;

void TQKSpeedGenDataFrm::OpenConnection(const std::string& defName, const TQKSpeedConnectionDefLookup& lookup) {
  TQKSpeedConnectionDefPtr def = lookup ? lookup(defName) : nullptr;
  if (!def) QKThrowError({"Stan", "Def"}, {defName}, ecDefNotFound);
  // The session is built on *conn_, so it is dropped before that connection is replaced.
  session_.reset();
  conn_ = std::make_unique<TQKSpeedRawODBCConnection>();
  conn_->Open(*def);
  session_ = std::make_unique<TQKSpeedRawODBCGenSession>(*conn_);
}

void TQKSpeedGenDataFrm::Generate(bool categories) {
  // The buttons stay off while a table is filled (the progress pumps events).
  Button1->setEnabled(false);
  Button2->setEnabled(false);
  // The catch swallows the error after showing it, so the buttons below are re-enabled on both
  // success and failure.
  try {
    if (categories) GenCategories();
    else GenProducts();
  } catch (const std::exception& e) {
    QKGUIxShowException(this, e);
  }
  Button1->setEnabled(true);
  Button2->setEnabled(true);
}

namespace {
TQKSpeedGenProgress ProgressOf(QProgressBar* bar) {
  return [bar](int p) {
    // Repeated percentages return early, so events are pumped only when the bar actually moves.
    // Input events are excluded so a click cannot start a second fill mid-run.
    if (bar->value() == p) return;
    bar->setValue(p);
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  };
}
}  // namespace

void TQKSpeedGenDataFrm::GenCategories() {
  ProgressBar1->setValue(0);
  // The session is checked before the edit is parsed, so a dialog without a connection always
  // reports that first.
  if (!session_) throw EQKSpeedError("The generator has no open connection");
  const int32_t n = QKSpeedIntFromEdit(Edit1->text().toStdString());
  QKSpeedCreateTables(*session_);
  TQKSpeedGenOptions o;
  o.seeded = seeded_;
  o.seed = seed_;
  QKSpeedGenCategories(*session_, n, o, ProgressOf(ProgressBar1));
}

void TQKSpeedGenDataFrm::GenProducts() {
  ProgressBar1->setValue(0);
  if (!session_) throw EQKSpeedError("The generator has no open connection");
  const int32_t k = QKSpeedIntFromEdit(Edit2->text().toStdString());
  QKSpeedCreateTables(*session_);
  TQKSpeedGenOptions o;
  o.seeded = seeded_;
  // Products use seed_ + 1, so with one seed set the two tables get different seeds.
  o.seed = seed_ + 1;
  QKSpeedGenProducts(*session_, k, o, ProgressOf(ProgressBar1));
}

void TQKSpeedGenDataFrm::Execute(const std::string& defName, const TQKSpeedConnectionDefLookup& lookup,
                                 QWidget* parent) {
  // Errors from OpenConnection propagate to the caller before the dialog is ever shown.
  TQKSpeedGenDataFrm dlg(parent);
  dlg.OpenConnection(defName, lookup);
  dlg.exec();
}

}  // namespace qk
