// The data checks every subject goes through, outside the timing: the
// checksum of a fetched result, the read-back of inserted rows, and the
// comparison of every cell with the floor subject's cell of the same test.
//
// Checksum rules (the same for every subject, whatever field types its
// library reports for a column):
//   - every number (integer, float, currency, BCD, boolean) enters as an
//     integer of ten-thousandths (a float rounded to the nearest);
//   - every text (string, memo, BLOB read as string) enters as its length in
//     bytes and its first and last eight bytes;
//   - every date, time or time stamp enters as its fields down to the
//     millisecond;
//   - the values of one row are mixed in field order into a row hash; the
//     row hashes are summed, so the checksum does not depend on the order in
//     which the DBMS returns rows. The row count is kept beside it.
// Nothing here allocates per value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "benchmark/QKSpeedBase.h"

namespace qk {

// Accumulates the checksum of a result, one row at a time.
class TQKSpeedChecksum {
 public:
  void BeginRow() noexcept { row_ = 0x9E3779B97F4A7C15ull; }
  void AddScaled(int64_t tenThousandths) noexcept { Mix(uint64_t(tenThousandths)); }
  void AddDouble(double v) noexcept;
  void AddText(std::string_view text) noexcept;
  void AddTimeStamp(const TQKTimeStamp& ts) noexcept;
  void EndRow() noexcept {
    sum_ += Finish(row_);
    ++rows_;
  }
  int64_t Rows() const noexcept { return rows_; }
  uint64_t Sum() const noexcept { return sum_; }

 private:
  static uint64_t Finish(uint64_t x) noexcept {
    x ^= x >> 30; x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27; x *= 0x94D049BB133111EBull;
    return x ^ (x >> 31);
  }
  void Mix(uint64_t w) noexcept { row_ = Finish(row_ ^ w) + 0x632BE59BD9B4E019ull; }

  uint64_t row_ = 0;
  uint64_t sum_ = 0;
  int64_t rows_ = 0;
};

// Reads every field of every record from the current one to the end, each
// through the accessor of its data type, into a checksum. `text` is a reused
// buffer for string reads.
TQKSpeedDataCheck QKSpeedChecksumDataSet(IQKSpeedDataSet& ds, std::string& text);

// The row every insert test writes (the order id varies).
struct TQKSpeedOrderRow {
  int32_t firstOrderId = 0;  // order ids firstOrderId .. lastOrderId
  int32_t lastOrderId = -1;
  double onDate = 0;         // calendar double
  double productId = 0;
  double unitPrice = 0;
  double quantity = 0;
  double discount = 0;
  std::string notes;
};

// The query that reads the inserted rows back (order ids in range).
std::string QKSpeedOrderReadBackSQL(const TQKSpeedOrderRow& row);

// Walks the open result of QKSpeedOrderReadBackSQL and counts the rows whose
// values all match `row`: an order id in range seen once, the date to the
// second, integers exactly, prices and discounts to the cent (the native
// library's float parameters carry two decimals), the notes exactly, both as
// read and as the server compares them (the query's last column, when the
// result has it).
int64_t QKSpeedCountMatchingOrders(IQKSpeedDataSet& ds, const TQKSpeedOrderRow& row, std::string& text);

// The data check as text: "200 rows, checksum 0123456789abcdef" or
// "10000 of 10000 inserted rows match"; empty when there is none.
std::string QKSpeedDataCheckText(const TQKSpeedDataCheck& c);

// After a run: every cell that succeeded and whose data check failed shows
// "wrong data: ..." instead of a time. An insert cell fails when fewer rows
// match than it inserted; a fetch cell fails when its row count or checksum
// differs from the floor subject's cell of the same test (when that cell
// succeeded). `floor` is the subject index of the floor, -1 for none.
// Returns the number of cells marked.
int QKSpeedMarkWrongData(TQKSpeedTestManager& m, int floor);

// The text a wrong cell shows, or empty when the cell's data are right
// (same rules as QKSpeedMarkWrongData, for one cell against a reference).
std::string QKSpeedWrongDataText(const TQKSpeedDataCheck& cell, const TQKSpeedDataCheck* floor);

}  // namespace qk
