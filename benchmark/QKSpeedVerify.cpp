/*
 * Turns dataset reads into data checks and verdicts. QKSpeedChecksumDataSet walks a result and
 * folds every field into a TQKSpeedChecksum, choosing readers through the same accessor mapping as
 * the fetch tests; numbers are scaled to ten-thousandths and times are reduced to time stamps. For
 * the insert tests, QKSpeedOrderReadBackSQL selects the run's order-id range and
 * QKSpeedCountMatchingOrders counts the rows whose values match the drawn row within tolerances.
 * QKSpeedWrongDataText and QKSpeedMarkWrongData compare each subject's check for a test with that
 * of a floor subject and mark mismatching results with -1.
 */
#include "benchmark/QKSpeedVerify.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "benchmark/QKSpeedTests.h"
#include "stan/nzQKStanDate.h"
#include "stan/nzQKStanValue.h"

namespace qk {

// ---------------------------------------------------------------------------
// Checksum
// ---------------------------------------------------------------------------

void TQKSpeedChecksum::AddDouble(double v) noexcept {
  // Scaled to four decimals and rounded to nearest; for example, 1.23456 becomes 12345.6 and then
  // 12346. A non-finite value, or one beyond about ±9.2e18, is replaced by one fixed value, so the
  // conversion to int64_t stays in range.
  const double s = std::nearbyint(v * 10000.0);
  AddScaled(std::isfinite(s) && std::fabs(s) < 9.2e18 ? int64_t(s) : int64_t(0x7FF0000000000000));
}

void TQKSpeedChecksum::AddText(std::string_view text) noexcept {
  // The length is mixed first, then up to 8 leading and 8 trailing bytes. A 3-byte text fills both
  // head and tail with the same 3 bytes, and texts that differ only in their middle give the same
  // contribution.
  Mix(uint64_t(text.size()));
  uint64_t head = 0, tail = 0;
  const size_t n = text.size() < 8 ? text.size() : 8;
  std::memcpy(&head, text.data(), n);
  if (n) std::memcpy(&tail, text.data() + text.size() - n, n);
  Mix(head);
  Mix(tail);
}

void TQKSpeedChecksum::AddTimeStamp(const TQKTimeStamp& ts) noexcept {
  // Mixed-radix packing of the fields; for example, hour 1, minute 2 and second 3 add
  // ((1*60+2)*60+3)*1000 = 3,723,000 beyond the date part. Only fraction % 1000 is kept.
  int64_t v = ts.year;
  v = v * 13 + ts.month;
  v = v * 32 + ts.day;
  v = v * 24 + ts.hour;
  v = v * 60 + ts.minute;
  v = v * 60 + ts.second;
  v = v * 1000 + int64_t(ts.fraction % 1000);
  Mix(uint64_t(v));
}

namespace {

// A calendar double as a time stamp rounded to the millisecond.
TQKTimeStamp StampOfCalendar(double v) { return QKCalendarToTimeStamp(v); }

int64_t BcdScaled(const TQKBcd& b) {
  int64_t c = 0;
  // The currency conversion is tried first. Otherwise the double is scaled by 10000, and a
  // non-finite or out-of-range value counts as 0.
  if (QKBcdToCurrency(b, c)) return c;
  const double d = QKBcdToDouble(b) * 10000.0;
  return std::isfinite(d) && std::fabs(d) < 9.2e18 ? int64_t(std::nearbyint(d)) : 0;
}

// A numeric field as a double (for the read-back comparison).
double NumberOf(IQKSpeedDataSet& ds, int f, std::string& text) {
  switch (TQKSpeedFetchTest::AccessorFor(ds.FieldDataType(f))) {
    case TQKSpeedFetchTest::TAccessor::acInteger: return ds.FieldAsInteger(f);
    case TQKSpeedFetchTest::TAccessor::acLargeInt: return double(ds.FieldAsLargeInt(f));
    case TQKSpeedFetchTest::TAccessor::acFloat: return ds.FieldAsFloat(f);
    // Currency is held in ten-thousandths, so 12345 reads as 1.2345.
    case TQKSpeedFetchTest::TAccessor::acCurrency: return double(ds.FieldAsCurrency(f)) / 10000.0;
    case TQKSpeedFetchTest::TAccessor::acBcd: return QKBcdToDouble(ds.FieldAsBcd(f));
    case TQKSpeedFetchTest::TAccessor::acBoolean: return ds.FieldAsBoolean(f) ? 1 : 0;
    case TQKSpeedFetchTest::TAccessor::acDateTime: return ds.FieldAsDateTime(f);
    case TQKSpeedFetchTest::TAccessor::acTimeStamp: return QKTimeStampToCalendar(ds.FieldAsSQLTimeStamp(f));
    case TQKSpeedFetchTest::TAccessor::acString: {
      ds.FieldAsString(f, text);
      double v = 0;
      // Text that does not parse as a number gives NaN, which compares unequal to every expected
      // value.
      if (std::sscanf(text.c_str(), "%lf", &v) != 1) return std::nan("");
      return v;
    }
  }
  return std::nan("");
}

TQKTimeStamp StampOf(IQKSpeedDataSet& ds, int f, std::string& text) {
  switch (TQKSpeedFetchTest::AccessorFor(ds.FieldDataType(f))) {
    case TQKSpeedFetchTest::TAccessor::acTimeStamp: return ds.FieldAsSQLTimeStamp(f);
    case TQKSpeedFetchTest::TAccessor::acDateTime: return StampOfCalendar(ds.FieldAsDateTime(f));
    // Every accessor other than the two date kinds is read as text. When fewer than six fields
    // parse, the default TQKTimeStamp is returned; when exactly six parse, ms stays 0.
    default: {
      // A DBMS without a date type keeps text ("YYYY-MM-DD HH:MM:SS.fff").
      ds.FieldAsString(f, text);
      TQKTimeStamp ts;
      int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
      if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%3d", &y, &mo, &d, &h, &mi, &s, &ms) >= 6) {
        ts.year = int16_t(y); ts.month = uint16_t(mo); ts.day = uint16_t(d);
        ts.hour = uint16_t(h); ts.minute = uint16_t(mi); ts.second = uint16_t(s); ts.fraction = uint32_t(ms);
      }
      return ts;
    }
  }
}

bool SameToCent(double a, double b) { return std::fabs(a - b) <= 0.0051; }

}  // namespace

TQKSpeedDataCheck QKSpeedChecksumDataSet(IQKSpeedDataSet& ds, std::string& text) {
  using A = TQKSpeedFetchTest::TAccessor;
  const int n = ds.FieldCount();
  std::vector<A> plan(size_t(n < 0 ? 0 : n));
  for (int i = 0; i < n; ++i) plan[size_t(i)] = TQKSpeedFetchTest::AccessorFor(ds.FieldDataType(i));
  TQKSpeedChecksum sum;
  while (!ds.Eof()) {
    sum.BeginRow();
    for (int i = 0; i < n; ++i) {
      switch (plan[size_t(i)]) {
        case A::acString: ds.FieldAsString(i, text); sum.AddText(text); break;
        // Integers are scaled like doubles, so an integer 5 and a float 5.0 both add 50000.
        case A::acInteger: sum.AddScaled(int64_t(ds.FieldAsInteger(i)) * 10000); break;
        case A::acBoolean: sum.AddScaled(ds.FieldAsBoolean(i) ? 10000 : 0); break;
        case A::acFloat: sum.AddDouble(ds.FieldAsFloat(i)); break;
        case A::acCurrency: sum.AddScaled(ds.FieldAsCurrency(i)); break;
        case A::acBcd: sum.AddScaled(BcdScaled(ds.FieldAsBcd(i))); break;
        // A date-time and a native time stamp are both reduced to a time stamp, so a subject that
        // returns either form contributes through the same packing.
        case A::acDateTime: sum.AddTimeStamp(StampOfCalendar(ds.FieldAsDateTime(i))); break;
        case A::acLargeInt: sum.AddScaled(ds.FieldAsLargeInt(i) * 10000); break;
        case A::acTimeStamp: sum.AddTimeStamp(ds.FieldAsSQLTimeStamp(i)); break;
      }
    }
    sum.EndRow();
    ds.Next();
  }
  TQKSpeedDataCheck c;
  c.kind = TQKSpeedDataCheck::TKind::fetch;
  c.rows = sum.Rows();
  c.checksum = sum.Sum();
  return c;
}

// ---------------------------------------------------------------------------
// Inserted rows
// ---------------------------------------------------------------------------

std::string QKSpeedOrderReadBackSQL(const TQKSpeedOrderRow& row) {
  // Both bounds are integers of our own and the notes are text the test
  // drew itself (quoted all the same); no outside text enters the command.
  // The last column is the server's own comparison of the stored notes: a
  // library may store a string with something extra (a trailing NUL) and
  // strip it again when it reads the string back.
  std::string notes;
  notes.reserve(row.notes.size() + 2);
  notes += '\'';
  for (char c : row.notes) {
    // Quotes are doubled, so O'Brien becomes 'O''Brien'.
    if (c == '\'') notes += '\'';
    notes += c;
  }
  notes += '\'';
  return "SELECT OrderID, OnDate, ProductID, UnitPrice, Quantity, Discount, Notes, CASE WHEN Notes = " + notes +
         " THEN 1 ELSE 0 END FROM QKQA_OrderDetails WHERE OrderID >= " + std::to_string(row.firstOrderId) +
         " AND OrderID <= " + std::to_string(row.lastOrderId);
}

int64_t QKSpeedCountMatchingOrders(IQKSpeedDataSet& ds, const TQKSpeedOrderRow& row, std::string& text) {
  // A result with fewer than the seven compared columns matches nothing.
  if (ds.FieldCount() < 7) return 0;
  const int64_t span = int64_t(row.lastOrderId) - row.firstOrderId + 1;
  // One flag per id in the range, so a duplicate row with the same id is counted only once.
  std::vector<bool> seen(size_t(span > 0 ? span : 0));
  const int64_t expectMs = QKTimeStampToTotalMSecs(QKCalendarToTimeStamp(row.onDate));
  int64_t matched = 0;
  while (!ds.Eof()) {
    const double id = NumberOf(ds, 0, text);
    const int64_t k = int64_t(id) - row.firstOrderId;
    // The id must be a whole number inside the range and not seen before; for example, first 501
    // and last 510 give span 10, and id 505 maps to slot 4.
    bool ok = double(int64_t(id)) == id && k >= 0 && k < span && !seen[size_t(k)];
    if (ok) {
      const int64_t ms = QKTimeStampToTotalMSecs(StampOf(ds, 1, text));
      // The stored time may differ from the drawn one by at most 1000 ms in either direction.
      ok = (ms > expectMs ? ms - expectMs : expectMs - ms) <= 1000;
    }
    // Product id and quantity must match exactly, while unit price and discount are compared to
    // the cent.
    ok = ok && NumberOf(ds, 2, text) == row.productId;
    ok = ok && SameToCent(NumberOf(ds, 3, text), row.unitPrice);
    ok = ok && NumberOf(ds, 4, text) == row.quantity;
    ok = ok && SameToCent(NumberOf(ds, 5, text), row.discount);
    if (ok) {
      ds.FieldAsString(6, text);
      ok = text == row.notes;
    }
    // When the eighth column is present, the server's own comparison of the notes must have given
    // 1.
    ok = ok && (ds.FieldCount() < 8 || NumberOf(ds, 7, text) == 1);
    if (ok) {
      seen[size_t(k)] = true;
      ++matched;
    }
    ds.Next();
  }
  return matched;
}

// ---------------------------------------------------------------------------
// Verdicts
// ---------------------------------------------------------------------------

std::string QKSpeedDataCheckText(const TQKSpeedDataCheck& c) {
  char buf[128];
  switch (c.kind) {
    case TQKSpeedDataCheck::TKind::none: return {};
    case TQKSpeedDataCheck::TKind::fetch:
      std::snprintf(buf, sizeof buf, "%lld rows, checksum %016llx", (long long)c.rows,
                    (unsigned long long)c.checksum);
      return buf;
    case TQKSpeedDataCheck::TKind::insert:
      std::snprintf(buf, sizeof buf, "%lld of %lld inserted rows match", (long long)c.matched,
                    (long long)c.rows);
      return buf;
  }
  return {};
}

std::string QKSpeedWrongDataText(const TQKSpeedDataCheck& cell, const TQKSpeedDataCheck* floor) {
  switch (cell.kind) {
    case TQKSpeedDataCheck::TKind::none: return {};
    case TQKSpeedDataCheck::TKind::insert:
      // An insert check needs no floor: it is wrong only when some inserted rows did not match.
      if (cell.matched == cell.rows) return {};
      return "wrong data: " + QKSpeedDataCheckText(cell);
    case TQKSpeedDataCheck::TKind::fetch:
      // A fetch check without a fetch check from the floor gets no verdict.
      if (!floor || floor->kind != TQKSpeedDataCheck::TKind::fetch) return {};
      if (cell.rows == floor->rows && cell.checksum == floor->checksum) return {};
      return "wrong data: " + QKSpeedDataCheckText(cell) + " (floor: " + QKSpeedDataCheckText(*floor) + ")";
  }
  return {};
}

int QKSpeedMarkWrongData(TQKSpeedTestManager& m, int floor) {
  // Nothing is marked before the matrix is built.
  if (!m.MatrixBuilt()) return 0;
  int marked = 0;
  for (int t = 0; t < m.TestCount(); ++t) {
    const TQKSpeedDataCheck* ref = nullptr;
    TQKSpeedDataCheck floorCheck;
    if (floor >= 0 && floor < m.DataSetCount()) {
      const TQKSpeedCustomTest* f = m.Instances(floor, t);
      // The floor serves as reference only for a test it actually ran (ticks above 0).
      if (f && f->Ticks() > 0) {
        floorCheck = f->DataCheck();
        ref = &floorCheck;
      }
    }
    for (int s = 0; s < m.DataSetCount(); ++s) {
      TQKSpeedCustomTest* inst = m.Instances(s, t);
      if (!inst || inst->Ticks() <= 0) continue;
      // The floor's own cell is passed no reference, so its fetch check is never marked, while its
      // insert check still can be.
      std::string why = QKSpeedWrongDataText(inst->DataCheck(), s == floor ? nullptr : ref);
      if (why.empty()) continue;
      inst->SetResult(-1, std::move(why));
      ++marked;
    }
  }
  return marked;
}

}  // namespace qk
