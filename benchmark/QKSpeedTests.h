// The benchmark's test catalogue: four fetch tests and two insert tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "benchmark/QKSpeedBase.h"

namespace qk {

// Opens the subject's dataset and reads every field of every record through
// the accessor that matches the field's data type.
class TQKSpeedFetchTest : public TQKSpeedCustomDBTest {
 public:
  // Closes the subject's component (untimed).
  void PrepareIteration() override;
  // Opens and walks the subject's component (timed).
  void Execute() override;
  // Opens the result once more and records its row count and checksum.
  void Verify() override;

  // How a field of the given data type is read.
  enum class TAccessor : uint8_t {
    acString, acInteger, acBoolean, acFloat, acCurrency, acBcd, acDateTime, acLargeInt, acTimeStamp
  };
  static TAccessor AccessorFor(TQKFieldType t) noexcept;

 protected:
  // The leaves' set-up: fetch wishes and SQL, then the inherited set-up.
  void SetUpFetch(bool fetchAll, bool withBlobs, bool readOnly, const std::string& sql);

 private:
  std::vector<TAccessor> plan_;  // per field, chosen once per open
  std::string text_;             // reused buffer of string reads
  int64_t sink_ = 0;             // keeps the reads observable
};

class TQKSpeedFetch1WithBLOBSTest : public TQKSpeedFetchTest {
 public:
  QK_SPEED_TEST_CLASS(TQKSpeedFetch1WithBLOBSTest)
  static std::string GetName() { return "Fetch 1 (BLOBs)"; }
  static std::string GetDescription() {
    return "Measures time of fetching single record to client. DataSet contains BLOB fields";
  }
  void SetUp() override;
};

class TQKSpeedFetch1WithoutBLOBSTest : public TQKSpeedFetchTest {
 public:
  QK_SPEED_TEST_CLASS(TQKSpeedFetch1WithoutBLOBSTest)
  static std::string GetName() { return "Fetch 1 (no BLOBs)"; }
  static std::string GetDescription() {
    return "Measures time of fetching single record to client. DataSet does not contain BLOB fields";
  }
  void SetUp() override;
};

class TQKSpeedFetchAllWithBLOBSTest : public TQKSpeedFetchTest {
 public:
  QK_SPEED_TEST_CLASS(TQKSpeedFetchAllWithBLOBSTest)
  static std::string GetName() { return "Fetch All (BLOBs)"; }
  static std::string GetDescription() {
    return "Measures time of fetching all data to client. DataSet contains BLOB fields";
  }
  void SetUp() override;
};

class TQKSpeedFetchAllWithoutBLOBSTest : public TQKSpeedFetchTest {
 public:
  QK_SPEED_TEST_CLASS(TQKSpeedFetchAllWithoutBLOBSTest)
  static std::string GetName() { return "Fetch All (no BLOBs)"; }
  static std::string GetDescription() {
    return "Measures time of fetching all data to client. DataSet does not contain BLOB fields";
  }
  void SetUp() override;
};

// Inserts one row of QKQA_OrderDetails per iteration inside a transaction
// that TearDown rolls back.
class TQKSpeedExecuteTest : public TQKSpeedCustomDBTest {
 public:
  static constexpr const char* kInsertSQL =
      "insert into QKQA_OrderDetails (OrderID, OnDate, ProductID,  UnitPrice, Quantity, Discount, "
      "Notes) values (:f1, :f2, :f3, :f4, :f5, :f6, :f7)";

  // Fetch wishes, the drawn row, the SQL, the parameters, the inherited
  // set-up and the transaction.
  void SetUp() override;
  // Next order id, then the seven parameter values (untimed).
  void PrepareIteration() override;
  // The subject's Execute (timed).
  void Execute() override;
  // Rollback, then the inherited tear-down.
  void TearDown() override;
  // Before the rollback: reads the inserted rows back and counts those whose
  // values all match.
  void Verify() override;

  int32_t OrderID() const noexcept { return orderId_; }
  double OnDate() const noexcept { return onDate_; }
  double ProductID() const noexcept { return productId_; }
  double UnitPrice() const noexcept { return unitPrice_; }
  double Quantity() const noexcept { return quantity_; }
  double Discount() const noexcept { return discount_; }
  const std::string& Notes() const noexcept { return notes_; }

 private:
  void DrawValues();

  int32_t orderId_ = 0;
  int32_t firstOrderId_ = 0;  // the first order id of the current run
  double onDate_ = 0;  // calendar double, local time
  double productId_ = 0;
  double unitPrice_ = 0;
  double quantity_ = 0;
  double discount_ = 0;
  std::string notes_;
  // The values that stay the same for every iteration, built once per set-up.
  TQKValue fixed_[6];
  std::string text_;  // reused buffer of the read-back
};

class TQKSpeedExecSQLTest : public TQKSpeedExecuteTest {
 public:
  QK_SPEED_TEST_CLASS(TQKSpeedExecSQLTest)
  static std::string GetName() { return "ExecSQL"; }
  static std::string GetDescription() { return "Measures time of ExecSQL"; }
  void SetUp() override;
};

// Binds `Times` parameter rows and executes them as one batch.
class TQKSpeedExecArraySQLTest : public TQKSpeedExecuteTest {
 public:
  QK_SPEED_TEST_CLASS(TQKSpeedExecArraySQLTest)
  static std::string GetName() { return "Array ExecSQL"; }
  static std::string GetDescription() { return "Measures time of Array ExecSQL"; }
  void SetUp() override;
  void TearDown() override;
};

}  // namespace qk
