// A physical command of the MySQL driver. MySQL's text protocol has no
// server-side parameters, so the command sends statement texts: every
// parameter marker of the prepared text (found by the lexer-exact scan of
// nzQKPhysMySQLText) is replaced by a literal of the parameter's value; an
// array INSERT whose VALUES tail is exactly one tuple goes as multi-row
// INSERTs no longer than the server's max_allowed_packet; other arrays run
// row by row, and an error names its row (the first error item's row index).
// When the server runs bulk operations (MariaDB 10.2 and later, seen through
// the client's extended capabilities), the same array INSERTs go instead
// as one execution of a server-side prepared statement with the parameters
// bound column-wise (TMySQLStatement), and so does a single-row INSERT of
// that shape (the server skips parsing its text); the texts stay the path
// for MySQL servers and for statements the server cannot prepare. A failed
// batch is replayed row by row as texts, so the error names its row exactly
// as before, only where that is safe (ReplaySafe: an InnoDB table without
// triggers rolled the failed statement back; not after a deadlock or lock
// time-out, which may have rolled back the whole transaction). Otherwise
// its error is raised as is: a MyISAM table keeps the rows stored before
// the failing one, and running them again would store them twice. Array
// UPDATEs and DELETEs go as bulk executions only where a replay is safe;
// elsewhere (MyISAM and other non-transactional tables, several tables)
// they run row by row, so a failure stops at its row with the rows before
// it applied exactly once. Bound
// values point into the parameters' own storage where they are already
// bytes (texts, binaries); numbers, dates and date-times go binary in
// reused arrays; times of day and decimals as the text of their literal in
// a per-column buffer (a column of whole-number decimals within 64 bits as
// integers); floats as binary doubles. Each column is packed by a writer
// chosen once per execution (BulkWriter); nothing is allocated per value.
// Result rows are read as text (mysql_fetch_row with mysql_fetch_lengths),
// parsed at fixed positions and handed to the storage's row writer in
// blocks; catalog queries are answered from SHOW statements, filtered on the
// client.
// A SELECT that is opened again after its first open (the command is being
// reused), or whose text the connection has opened before, or that has
// parameters (from its first open: a bound parameter
// is typed by its value, a literal by its text, and the description of a
// command's result must not change between opens), is prepared on the
// server once, when the client and server have
// prepared statements (TMySQLSession::PreparedRowsSupported) and the result
// is stored: each open then executes it with the parameters bound (as the
// bulk path binds one row), stores the rows on the client and reads them in
// binary form into buffers bound once per result shape: integers, doubles
// and date/time values arrive as numbers and MYSQL_TIME, decimals, floats,
// bits and texts as their bytes (read by the text path's rules, so both
// paths store the same values); values longer than their buffer, and long
// texts and BLOBs, are copied column by column into one reused block of
// memory. Many rows of long values read faster as texts (read in place):
// after a prepared open has read more than a few such rows, the
// connection sends that text (without parameters) as text again. The first
// open of a command without parameters, statements the server
// cannot prepare, use-mode results, MySQL clients without the statement
// calls, the definition parameter PreparedSelects=False and
// SetPreparedSelects(false) keep the text path.
//
// Parameter literals: NULL; integers and decimals as digits; booleans as 1
// and 0 (BOOL, TINYINT(1) and BIT(1) columns take them in every sql_mode);
// texts escaped by the connection (utf8mb4); bytes and BLOBs as X'hex';
// dates 'YYYY-MM-DD', times '[-]HH:MM:SS[.fff]', date-times
// 'YYYY-MM-DD HH:MM:SS[.fff]'. An empty text is NULL with StrsEmpty2Null.
//
// Result types: DECIMAL(M,0) as the narrowest integer that holds every
// M-digit value; TIME as the signed milliseconds of dtTime (hours beyond 24
// and negative values kept; a value beyond the 32-bit range, about 596
// hours, raises 337 rather than wrap); zero dates as NULL.
//
// Used by one thread at a time (see TQKPhysCommand).
#pragma once

#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "dats/nzQKDatSManager.h"
#include "phys/mysql/nzQKPhysMySQLText.h"
#include "phys/mysql/nzQKPhysMySQLWrapper.h"
#include "phys/nzQKPhysCommand.h"

namespace qk {

class TQKPhysMySQLConnection;

class TQKPhysMySQLCommand : public TQKPhysCommand {
 public:
  explicit TQKPhysMySQLCommand(TQKPhysMySQLConnection& connection);
  std::string ClassName() const override { return "TQKPhysMySQLCommand"; }

  // The SHOW statement of a prepared catalog query ("" otherwise).
  const std::string& CatalogText() const noexcept { return catalogText_; }
  // The last statement text sent (tests).
  const std::string& LastText() const noexcept { return text_; }
  // Statements sent by the last Execute (tests and the array-INSERT check).
  int32_t LastStatementCount() const noexcept { return statements_; }
  // Executions of the last Execute that went as bulk executions.
  int32_t LastBulkCount() const noexcept { return bulkRuns_; }
  // INSERTs (arrays and single rows) through the prepared statement's bulk
  // execution when the server takes it (the default); false sends texts
  // (tests of that path).
  void SetBulkArrays(bool on) noexcept { bulkArrays_ = on; }
  // SELECTs through the server-side prepared statement and binary rows when
  // the command is reused (the default); false keeps the text path.
  void SetPreparedSelects(bool on) noexcept { preparedSelects_ = on; }
  // The last open read binary rows of a prepared statement.
  bool LastOpenPrepared() const noexcept { return lastPrepared_; }

 protected:
  ~TQKPhysMySQLCommand() override;

  void InternalPrepare() override;
  void InternalUnprepare() override;
  bool InternalOpen() override;
  bool InternalNextRecordSet() override;
  void InternalClose() override;
  void InternalExecute(int32_t times, int32_t offset, TQKPhysExecuteResult& result) override;
  bool InternalColInfoStart(TQKPhysDataTableInfo& info) override;
  bool InternalColInfoGet(TQKPhysDataColumnInfo& info) override;
  int32_t InternalFetchRowSet(TQKDatSTable* table, TQKDatSRow* parentRow, int32_t rowCount) override;
  bool InternalAbortSupported() override { return false; }

 private:
  // How one bound column's text is turned into its storage value.
  enum class TCellKind : uint8_t {
    ckText, ckBytes, ckBool, ckInt8, ckInt16, ckInt32, ckInt64, ckUInt8, ckUInt16, ckUInt32,
    ckUInt64, ckDouble, ckBcd, ckDate, ckTime, ckDateTime, ckTimeStamp
  };
  struct TFetchColumn {
    int column = -1;         // table column
    unsigned source = 0;     // result column
    TCellKind kind = TCellKind::ckText;
    TQKDataType type = dtUnknown;
    uint32_t slot = 0;       // bytes per value in the parsed buffer
    bool emptyToNull = false;
    bool trimRight = false;
    std::string name;        // for the conversion error
    std::vector<uint8_t> values;
    std::vector<TQKDatSLen> lengths;
  };

  IQKUnknown* Ctx() noexcept;
  TQKPhysMySQLConnection& MyConn() const noexcept { return mconn_; }
  TMySQLSession& Session();
  TMySQLResultMode ResultModeForOpen();
  void BuildCatalogText();
  // The active parameters in marker order; raises 1103 for output
  // parameters and for a marker count that differs.
  bool CollectParams();
  void AppendParam(std::string& out, const TQKParam& p, int32_t row);
  // Text of one row (markers replaced); the prepared text as is without
  // markers.
  const std::string& RowText(int32_t row);
  int64_t RunRow(int32_t row);

  // Bulk execution of rows [first, end). False when the statement cannot
  // go that way (the caller sends texts); errors are replayed row by row.
  bool RunBulk(int32_t first, int32_t end, TQKPhysExecuteResult& res);
  // Value bytes of one block of rows; the capacity is kept.
  struct TArena {
    std::unique_ptr<char[]> data;
    size_t cap = 0, used = 0;
    char* Room(size_t n);     // room for n bytes at the end (may move data)
  };
  // One parameter column's values for bulk binding.
  // Kinds from bkDate on are sent through pointers with lengths.
  enum class TBulkKind : uint8_t {
    bkNone, bkBool, bkInt, bkUInt, bkDouble, bkDate, bkDateTime, bkText, bkDecimal, bkBytes
  };
  // How the values of a column's planned value kind are written: chosen
  // once per execution from the parameter's type and the kind of its first
  // value (BulkWriter), each a copy of what BulkCell does for that pair.
  // Values of other kinds (and NULLs) go through BulkCell.
  enum class TBulkWriter : uint8_t {
    bwGeneral, bwBool, bwInt, bwUInt, bwDouble, bwCurrency, bwBcd, bwText, bwBytes,
    bwDateStamp, bwDateCal, bwDateTimeStamp, bwDateTimeCal, bwTime
  };
  // Arrays whose new elements are left uninitialised: every row's
  // indicator is written, and so is every value a NULL indicator does not
  // skip.
  template <class T>
  struct TNoInit : std::allocator<T> {
    template <class U>
    struct rebind {
      using other = TNoInit<U>;
    };
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
      ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
      ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
  };
  template <class T>
  using TBulkArray = std::vector<T, TNoInit<T>>;
  struct TBulkColumn {
    TBulkKind kind = TBulkKind::bkNone;
    // Only the arrays of `kind` are sized (SetBulkKind) besides `ind`.
    TBulkArray<uint64_t> fixed;         // 8-byte integers and doubles
    TBulkArray<signed char> tiny;       // booleans
    TBulkArray<MYSQL_TIME> times;       // dates and date-times
    TBulkArray<const char*> ptrs;       // variable values (and the times)
    TBulkArray<unsigned long> lens;
    TBulkArray<char> ind;               // STMT_INDICATOR_NONE / _NULL
    std::vector<std::pair<uint32_t, uint32_t>> inArena;  // row, offset in bulkArena_
    TArena text;                        // decimal and time texts of the planned kind
  };
  static TBulkWriter BulkWriter(TQKFieldType ft, TQKValueKind k) noexcept;
  // Sets the column's kind (from bkNone) and sizes its arrays for
  // bulkRows_ rows; false when the column already has another kind.
  bool SetBulkKind(TBulkColumn& c, TBulkKind k);
  // Values [first, first + bulkRows_) of parameter p into column c. With
  // wholeAsInt a column of decimals that are all whole numbers within 64
  // bits goes as integers (what the text path's literal of such a value
  // is); a SELECT's parameters keep their type from open to open.
  bool FillBulkColumn(const TQKParam& p, int32_t first, TBulkColumn& c, bool wholeAsInt);
  template <TBulkWriter W>
  bool FillBulkRun(const TQKParam& p, int32_t first, TBulkColumn& c, TQKValueKind kind, bool wholeAsInt);
  bool BulkCell(const TQKParam& p, int32_t row, TBulkColumn& c, size_t i);
  // A date or date-time value in binary (false outside the ranges their
  // literals take: the text path raises the mapping error).
  bool BulkTime(TBulkColumn& c, size_t i, TBulkKind k, const TQKTimeStamp& ts);
  // A failed batch may be run again row by row: the statement writes one
  // InnoDB table without triggers (a failed statement changed nothing), and
  // the error did not end the transaction or the connection. Looked up
  // once per prepare (information_schema).
  bool ReplaySafe();
  bool Replayable(const EMySQLNativeException& e);

  // The prepared-statement path of an open: true when it ran the statement
  // (result_ describes its rows, or is null when it returned none); false
  // when the text path is to run it.
  bool OpenPrepared();
  // Binds row 0 of the parameters for one execution; false when a value
  // can only go as a literal.
  bool BindSelectParams();
  // Binds the binary row buffers of the open result for the fetch columns.
  void PlanBinary();
  int32_t FetchBinary(TQKDatSTable* table, int32_t rowCount);

  bool PrepareWriter(TQKDatSTable* table);
  int32_t FetchData(TQKDatSTable* table, int32_t rowCount);
  bool ParseCell(TFetchColumn& c, size_t r, const char* p, size_t n);
  int32_t FetchCatalog(TQKDatSTable* table, int32_t rowCount);

  TQKPhysMySQLConnection& mconn_;
  std::string catalogText_;
  TMySQLTextPlan plan_;
  std::vector<const TQKParam*> active_;
  bool strsEmpty2Null_ = true;
  TMySQLEscaper escaper_;
  std::string text_;
  int32_t statements_ = 0;
  std::unique_ptr<TMySQLResult> result_;
  unsigned colCounter_ = 0;

  // Bulk execution state (kept across executions, capacities reused).
  std::unique_ptr<TMySQLStatement> bulk_;
  bool bulkArrays_ = true;
  bool bulkRefused_ = false;  // the server could not prepare the text
  int8_t replaySafe_ = -1;    // ReplaySafe(): -1 not looked up yet
  int32_t bulkRuns_ = 0;
  std::vector<TBulkColumn> bulkCols_;
  std::vector<MYSQL_BIND> binds_;
  std::string bulkArena_;
  size_t bulkRows_ = 0;       // rows of the columns being filled
  std::string bulkScratch_;   // one value's literal (capacity kept)

  // Fetch plan of the current cursor and table.
  std::unique_ptr<TQKDatSRowWriter> writer_;
  TQKDatSTable* writerTable_ = nullptr;
  std::vector<TFetchColumn> fetchCols_;
  std::vector<const char*> rowPtrs_;   // block rows x result columns
  std::vector<TQKDatSLen> rowLens_;    // the same shape
  size_t blockRows_ = 0;

  // Prepared SELECT state (the statement kept while the command is
  // prepared; buffers and their capacities kept across opens).
  // How one result column is read in binary form.
  enum class TBinKind : uint8_t { bnSkip, bnInt, bnDouble, bnTime, bnText, bnLong };
  struct TBinColumn {
    TBinKind kind = TBinKind::bnSkip;
    bool isUnsigned = false;
    uint64_t num = 0;         // integers (signed or not) and doubles
    MYSQL_TIME time{};
    std::vector<char> buf;    // bnText
    unsigned long length = 0;
    my_bool isNull = 0, error = 0;
  };
  bool BinaryCell(TFetchColumn& c, TBinColumn& b, size_t r);
  // The bytes of result column `source` (a bnText or bnLong value) at the
  // end of the arena, not yet counted as used; answers their offset.
  size_t LongValue(TBinColumn& b, unsigned source);

  std::unique_ptr<TMySQLStatement> select_;
  bool preparedSelects_ = true;
  bool selectRefused_ = false;   // the server could not prepare the text
  bool binary_ = false;          // result_ describes select_'s stored rows
  bool lastPrepared_ = false;
  int32_t opens_ = 0;            // opens since the command was prepared
  std::vector<my_bool> paramNulls_;
  std::vector<TBinColumn> binCols_;
  std::vector<MYSQL_BIND> resultBinds_;
  std::vector<size_t> offsets_;  // block rows x result columns, into arena_
  TArena arena_;

  // Catalog fetch state.
  int32_t catalogRecNo_ = 0;
  std::string firstIndexName_;
  std::vector<std::string> seenIndexes_;
};

}  // namespace qk
