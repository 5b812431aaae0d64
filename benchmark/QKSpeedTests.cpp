/*
 * Implements the fetch and insert tests on top of the subject's dataset. A fetch test passes its
 * fetch wishes and SQL to the subject in SetUp. PrepareIteration closes the component outside the
 * timing, and the timed Execute opens it and reads every field of every row through a per-field
 * accessor plan. An insert test draws one row of values per set-up, defines seven parameters, runs
 * the inherited set-up and starts a transaction. Each iteration raises the order id and binds the
 * values, Verify reads the run's rows back on the same transaction, and TearDown rolls back before
 * the inherited clean-up.
 */
#include "benchmark/QKSpeedTests.h"

#include <exception>

#include "benchmark/QKSpeedVerify.h"
#include "stan/nzQKStanDate.h"

namespace qk {

// ---------------------------------------------------------------------------
// Fetch tests
// ---------------------------------------------------------------------------

TQKSpeedFetchTest::TAccessor TQKSpeedFetchTest::AccessorFor(TQKFieldType t) noexcept {
  switch (t) {
    case ftString: case ftFixedChar: case ftWideString: return TAccessor::acString;
    case ftSmallint: case ftInteger: case ftWord: case ftAutoInc: return TAccessor::acInteger;
    case ftBoolean: return TAccessor::acBoolean;
    case ftFloat: return TAccessor::acFloat;
    case ftCurrency: return TAccessor::acCurrency;
    case ftBCD: case ftFMTBcd: return TAccessor::acBcd;
    case ftDate: case ftTime: case ftDateTime: return TAccessor::acDateTime;
    case ftLargeint: return TAccessor::acLargeInt;
    case ftTimeStamp: return TAccessor::acTimeStamp;
    // Any kind not listed, including BLOB and memo kinds, is read as text, so no field is skipped.
    default: return TAccessor::acString;  // BLOB and memo kinds, bytes, GUID ...
  }
}

void TQKSpeedFetchTest::SetUpFetch(bool fetchAll, bool withBlobs, bool readOnly, const std::string& sql) {
  TQKSpeedCustomDataSet& s = Subject();
  s.ConfigureFetch(fetchAll, withBlobs, readOnly);
  s.SetSQL(sql);
  TQKSpeedCustomDBTest::SetUp();
}

void TQKSpeedFetchTest::PrepareIteration() { Component().Close(); }

void TQKSpeedFetchTest::Execute() {
  IQKSpeedDataSet& ds = Component();
  ds.Open();
  const int n = ds.FieldCount();
  // A negative FieldCount gives an empty plan. The plan is built once per open, so the row loop
  // switches on cached values instead of asking for each field's type on every row.
  plan_.resize(size_t(n < 0 ? 0 : n));
  for (int i = 0; i < n; ++i) plan_[size_t(i)] = AccessorFor(ds.FieldDataType(i));
  // Each read adds something to a local sum that is stored in sink_ after the loop, so every
  // result is used; for example, a 12-character string adds 12.
  int64_t sink = 0;
  while (!ds.Eof()) {
    for (int i = 0; i < n; ++i) {
      switch (plan_[size_t(i)]) {
        case TAccessor::acString: ds.FieldAsString(i, text_); sink += int64_t(text_.size()); break;
        case TAccessor::acInteger: sink += ds.FieldAsInteger(i); break;
        case TAccessor::acBoolean: sink += ds.FieldAsBoolean(i) ? 1 : 0; break;
        case TAccessor::acFloat: sink += int64_t(ds.FieldAsFloat(i) != 0.0); break;
        case TAccessor::acCurrency: sink += ds.FieldAsCurrency(i); break;
        case TAccessor::acBcd: sink += ds.FieldAsBcd(i).precision; break;
        case TAccessor::acDateTime: sink += int64_t(ds.FieldAsDateTime(i) != 0.0); break;
        case TAccessor::acLargeInt: sink += ds.FieldAsLargeInt(i); break;
        case TAccessor::acTimeStamp: sink += ds.FieldAsSQLTimeStamp(i).day; break;
      }
    }
    ds.Next();
  }
  sink_ += sink;
}

void TQKSpeedFetchTest::Verify() {
  IQKSpeedDataSet& ds = Component();
  // Execute left the dataset at Eof, so it is closed and opened again to checksum the result from
  // its first row.
  ds.Close();
  ds.Open();
  SetDataCheck(QKSpeedChecksumDataSet(ds, text_));
  ds.Close();
}

void TQKSpeedFetch1WithBLOBSTest::SetUp() {
  SetUpFetch(false, true, true, "SELECT * FROM QKQA_Categories WHERE CategoryID = 0");
}

void TQKSpeedFetch1WithoutBLOBSTest::SetUp() {
  SetUpFetch(false, true, true, "SELECT * FROM QKQA_Products WHERE ProductID = 0");
}

void TQKSpeedFetchAllWithBLOBSTest::SetUp() {
  SetUpFetch(true, true, true, "SELECT * FROM QKQA_Categories");
}

void TQKSpeedFetchAllWithoutBLOBSTest::SetUp() {
  SetUpFetch(true, false, true, "SELECT * FROM QKQA_Products");
}

// ---------------------------------------------------------------------------
// Insert tests
// ---------------------------------------------------------------------------

void TQKSpeedExecuteTest::DrawValues() {
  // PrepareIteration increments before binding, so the first row inserted carries firstOrderId_.
  // For example, a draw of 500 gives inserted ids 501, 502 and so on.
  orderId_ = QKSpeedRandInt(1000);
  firstOrderId_ = orderId_ + 1;
  onDate_ = QKTimeStampToCalendar(QKNow());
  productId_ = QKSpeedRandInt(1410065407);
  {
    const double whole = QKSpeedRandInt(1410065407);
    unitPrice_ = QKSpeedRoundHalfEven(whole * QKSpeedRandReal(), 4);
  }
  quantity_ = QKSpeedRandInt(99999);
  {
    const double whole = QKSpeedRandInt(999);
    discount_ = whole * QKSpeedRandReal();
  }
  notes_.assign(50, 'a');
  for (char& c : notes_) c = char('a' + QKSpeedRandInt(25));
}

void TQKSpeedExecuteTest::SetUp() {
  TQKSpeedCustomDataSet& s = Subject();
  s.ConfigureFetch(false, false, true);
  DrawValues();
  // fixed_[i] holds the value of parameter i + 1 (f2 to f7); f1, the order id, is bound separately
  // on each iteration.
  fixed_[0] = TQKValue::DateTime(onDate_);
  fixed_[1] = TQKValue(productId_);
  fixed_[2] = TQKValue(unitPrice_);
  fixed_[3] = TQKValue(quantity_);
  fixed_[4] = TQKValue(discount_);
  fixed_[5] = TQKValue(notes_);
  s.SetSQL(kInsertSQL);
  // The definition order f1 to f7 fixes the indexes 0 to 6 that PrepareIteration uses with
  // SetParamValue.
  s.DefineParam("f1", ftFloat, -1, ptInput);
  s.DefineParam("f2", ftDateTime, -1, ptInput);
  s.DefineParam("f3", ftFloat, -1, ptInput);
  s.DefineParam("f4", ftFloat, -1, ptInput);
  s.DefineParam("f5", ftFloat, -1, ptInput);
  s.DefineParam("f6", ftFloat, -1, ptInput);
  s.DefineParam("f7", ftString, 100, ptInput);
  // The inherited set-up runs only after the SQL and parameters are defined, and the transaction
  // starts after it.
  TQKSpeedCustomDBTest::SetUp();
  try {
    s.StartTransaction();
  } catch (...) {
    // No TearDown follows a failed set-up: release the prepared command and
    // resume the controls here, then report the original failure.
    try {
      TQKSpeedCustomDBTest::TearDown();
    } catch (...) {
    }
    throw;
  }
}

void TQKSpeedExecuteTest::PrepareIteration() {
  TQKSpeedCustomDataSet& s = Subject();
  // After n iterations orderId_ equals firstOrderId_ + n - 1, which is the upper bound that Verify
  // reads back.
  ++orderId_;
  s.SetParamValue(0, TQKValue(orderId_));
  for (int i = 0; i < 6; ++i) s.SetParamValue(i + 1, fixed_[i]);
}

void TQKSpeedExecuteTest::Execute() { Subject().Execute(); }

void TQKSpeedExecuteTest::Verify() {
  TQKSpeedOrderRow row;
  row.firstOrderId = firstOrderId_;
  row.lastOrderId = orderId_;
  row.onDate = onDate_;
  row.productId = productId_;
  row.unitPrice = unitPrice_;
  row.quantity = quantity_;
  row.discount = discount_;
  row.notes = notes_;
  TQKSpeedCustomDataSet& s = Subject();
  IQKSpeedDataSet& ds = Component();
  // The read-back is a query of its own on the same connection and
  // transaction: the insert command is released and prepared again by the
  // next run's set-up.
  s.SetSQL(QKSpeedOrderReadBackSQL(row));
  ds.Open();
  TQKSpeedDataCheck c;
  c.kind = TQKSpeedDataCheck::TKind::insert;
  // Counted in 64 bits; for example, first 501 and last 510 give 10 expected rows.
  c.rows = int64_t(orderId_) - firstOrderId_ + 1;
  c.matched = QKSpeedCountMatchingOrders(ds, row, text_);
  ds.Close();
  SetDataCheck(c);
}

void TQKSpeedExecuteTest::TearDown() {
  // The inherited clean-up runs even when the rollback fails.
  std::exception_ptr first;
  try {
    Subject().Rollback();
  } catch (...) {
    first = std::current_exception();
  }
  try {
    TQKSpeedCustomDBTest::TearDown();
  } catch (...) {
    if (!first) first = std::current_exception();
  }
  if (first) std::rethrow_exception(first);
}

void TQKSpeedExecSQLTest::SetUp() {
  // One parameter row per Execute.
  Subject().SetArraySize(1);
  TQKSpeedExecuteTest::SetUp();
}

void TQKSpeedExecArraySQLTest::SetUp() {
  // Times() parameter rows are bound for a single batch.
  Subject().SetArraySize(Times());
  TQKSpeedExecuteTest::SetUp();
}

void TQKSpeedExecArraySQLTest::TearDown() {
  try {
    TQKSpeedExecuteTest::TearDown();
  } catch (...) {
    // On the failure path the array size is reset only when DataSet() is non-null, and then the
    // original exception continues.
    if (DataSet()) DataSet()->SetArraySize(1);
    throw;
  }
  Subject().SetArraySize(1);
}

}  // namespace qk
