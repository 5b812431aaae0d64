// What the subjects of other data-access libraries share: the database a
// connection definition reaches (for libraries that talk to it natively),
// the command text with positional markers, and a dataset base that turns
// one typed cell per field into every read the tests make.
//
// Thread safety: like every subject, one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "benchmark/QKSpeedBase.h"

namespace qk {

// The DBMS behind a definition, for a library's native backend.
enum class TQKSpeedNativeDBMS : uint8_t { unknown, sqlite, postgresql, mysql };

// The settings a native backend needs. Holds the password: never log or
// show it.
struct TQKSpeedNativeTarget {
  TQKSpeedNativeDBMS dbms = TQKSpeedNativeDBMS::unknown;
  std::string host;
  int port = 0;  // 0: the backend's default
  std::string database;  // for SQLite the file, $(NAME) references expanded
  std::string userName;
  std::string password;
};

// The DBMS of a definition: DriverID MySQL, or the ODBC driver it names
// ("PostgreSQL ...", "SQLite...", "MariaDB ..."/"MySQL ..."); unknown for
// anything else (a DSN, SQL Server ...).
TQKSpeedNativeDBMS QKSpeedNativeDBMSOf(const TQKSpeedConnectionDef& def);
// The definition's settings for a native backend; raises EQKSpeedError when
// the definition reaches no DBMS the native backends know or its port is
// not a number.
TQKSpeedNativeTarget QKSpeedNativeTargetOf(const TQKSpeedConnectionDef& def);
std::string_view QKSpeedNativeDBMSName(TQKSpeedNativeDBMS d) noexcept;

// The command text with every ":name" marker replaced by "?" (or by "$1",
// "$2" ... when `dollar`), names collected in order; quoted text, quoted
// names and "::" stay as they are.
std::string QKSpeedPositionalSQL(const std::string& sql, std::vector<std::string>& names, bool dollar = false);

// Whether the command is a query (its first word is SELECT, any case).
bool QKSpeedIsQuery(std::string_view sql) noexcept;

// The 0-based position of a parameter name (case-insensitive); raises
// EQKSpeedError naming it when absent.
int QKSpeedParamIndex(const std::vector<std::string>& names, std::string_view name);

// One value of the current record as a library hands it over. Text points
// into storage that lives until the next read or Next.
struct TQKSpeedCell {
  enum class TKind : uint8_t { null, integer, real, text, stamp };
  TKind kind = TKind::null;
  int64_t i = 0;
  double d = 0;
  std::string_view s;
  TQKTimeStamp ts;
};

// A dataset whose subclass reads one cell of the current record; every
// typed read of the tests is answered from it with one set of conversion
// rules (numbers in text parsed locale-free, time stamps from text in ISO
// form).
class TQKSpeedCellDataSet : public IQKSpeedDataSet {
 public:
  void FieldAsString(int field, std::string& out) override;
  int32_t FieldAsInteger(int field) override { return int32_t(FieldAsLargeInt(field)); }
  bool FieldAsBoolean(int field) override { return FieldAsLargeInt(field) != 0; }
  double FieldAsFloat(int field) override;
  int64_t FieldAsCurrency(int field) override;
  TQKBcd FieldAsBcd(int field) override;
  double FieldAsDateTime(int field) override;
  int64_t FieldAsLargeInt(int field) override;
  TQKTimeStamp FieldAsSQLTimeStamp(int field) override;
  void DisableControls() override {}
  void EnableControls() override {}

 protected:
  // The cell of `field` in the current record; raises when there is none.
  virtual void ReadCell(int field, TQKSpeedCell& cell) = 0;

 private:
  TQKSpeedCell cell_;
};

// Text of the ISO form "YYYY-MM-DD[ T]HH:MM:SS[.fff...]" (a date alone, or a
// time alone, too) as a time stamp to the millisecond; false when it is not.
bool QKSpeedParseTimeStamp(std::string_view text, TQKTimeStamp& out) noexcept;

// Whether a text value holds a whole time stamp, "YYYY-MM-DD HH:MM:SS" with
// optional fractions ('T' for the space, too). SQLite keeps time stamps as
// such text, and the native SQLite libraries report those columns as text:
// their subjects take a text column whose first value is one for a time
// stamp column, as SQLite's own date functions read it.
bool QKSpeedIsTimeStampText(std::string_view text) noexcept;

}  // namespace qk
