// The expression engine: a parser that turns a filter, check, default,
// calculated-column or aggregate text into a typed node tree, and the
// evaluator that runs the tree against the current row of a data source.
//
// Use:
//   QKExprRegister(); QKLibraryStart();       // once, registers the factories
//   TQKPtr<IQKStanExpressionParser> p = QKCreateInterface<IQKStanExpressionParser>();
//   TQKPtr<IQKStanExpressionEvaluator> e =
//       p->Prepare(source, "Price > 100 and Name like 'A%'", "", pfCondition, {});
//   for (each row) { position the source; if (e->EvaluateCondition()) ... }
//
// Evaluation never allocates per row for numbers and dates: column indexes and
// types are resolved at prepare time, values are read through the data
// source's typed cell read (strings by view), constant subtrees are folded,
// and argument arrays and string buffers are reused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "stan/nzQKStanDate.h"
#include "stan/nzQKStanError.h"
#include "stan/nzQKStanIntf.h"
#include "stan/nzQKStanValue.h"

namespace qk {

// ---------------------------------------------------------------------------
// Data source
// ---------------------------------------------------------------------------

// One value of the current row as the data source hands it to the evaluator,
// without allocation. `kind` tells which member holds the value:
//   vkNull / vkUnassigned      no value
//   vkBoolean                  b
//   vkSByte .. vkUInt64        i (vkUInt64 as its bit pattern)
//   vkCurrency                 i (ten-thousandths)
//   vkDouble                   d
//   vkDateTime                 d (calendar double: days since 1899-12-30)
//   vkTimeStamp                ts
//   vkBCD                      bcd
//   vkString, vkBytes          str (UTF-8 text / bytes; valid until the row
//                              or the column value changes)
//   vkWideString               wide (UTF-16; same lifetime)
//   vkGUID                     guid
// Any other kind is not supported by the cell read (use GetVarData).
struct TQKExprCell {
  TQKValueKind kind = vkNull;
  union {
    bool b;
    int64_t i;
    double d;
    TQKTimeStamp ts;
    TQKBcd bcd;
    TQKGUID guid;
  };
  std::string_view str;
  std::u16string_view wide;
  TQKExprCell() noexcept : i(0) {}
};

// A typed read of one column planned once, at prepare: the column's cell
// sits at a fixed place of the current row's packed buffer. Per evaluation
// the engine asks the source once for that buffer (GetRowBuffer) and reads
// planned cells straight from it: no call, no conversion per value.
struct TQKExprColumnPlan {
  enum class TKind : uint8_t {
    None,
    Bool16,  // int16, non-zero is true
    Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32,
    Double,
    Text16,  // uint16 length in bytes, then UTF-8 text
    // Dates, read as the calendar double the cell read gives for them:
    Date32,      // int32 day number
    Time32,      // int32 milliseconds since midnight
    DateTimeMs,  // double total milliseconds
    Stamp        // TQKTimeStamp
  };
  TKind kind = TKind::None;
  uint32_t offset = 0;    // of the cell in the buffer
  uint32_t nullByte = 0;  // of the byte holding the cell's "has a value" bit
  uint8_t nullMask = 0;
};
// The current row's packed buffer and the serial of the layout it follows
// (plans are used only while it equals the serial they were made for).
struct TQKExprRowBuffer {
  const uint8_t* data = nullptr;  // nullptr: no packed buffer now, read by cell
  uint64_t layout = 0;
};

namespace exprimpl {
struct TQKLikePattern;
class TQKExpression;
}  // namespace exprimpl

// A condition compiled once into straight-line tests over a packed row
// buffer (the layout of the column plans): a planned column compared with
// a constant (numbers, dates, texts, Booleans), IS [NOT] NULL, LIKE on a
// text column (a fixed prefix as a prefix compare), a column's own truth
// and constant parts, joined by AND, OR and NOT. Each test names the test
// to run next for either outcome, so a row is judged without recursion,
// virtual calls or value conversions. The engine builds one only when
// every part of a condition compiles, and it then gives the evaluator's
// answer for every row: NULLs, the expression options and the row version
// (whichever buffer the caller hands in) included.
// Owned by the expression it was compiled from and valid while that lives;
// immutable once built, so Matches may run on several threads at once.
class TQKExprRowFilter {
 public:
  // What a test does with its column.
  enum class TTest : uint8_t {
    IntRel,   // integer column against an integer constant
    DblRel,   // number or date column against a number (as a double)
    BoolRel,  // truth of the column against a Boolean
    TextRel,  // text column against a text, by bytes
    IsNull,   // NULL, or an empty text (negate: IS NOT NULL)
    Prefix,   // LIKE 'abc%' (negate: NOT LIKE)
    Like,     // any other constant LIKE pattern (negate: NOT LIKE)
    Truth     // the column read as a condition (NULL is false)
  };
  // Ends of the chain: the row is accepted or refused.
  static constexpr int32_t kAccept = -1, kRefuse = -2;
  struct TStep {
    TTest test = TTest::Truth;
    TQKExprColumnPlan::TKind kind = TQKExprColumnPlan::TKind::None;
    // Relations of the column to the constant that pass: bit 0 less,
    // 1 equal, 2 greater, 3 unordered (a NaN).
    uint8_t relMask = 0;
    bool negate = false;
    uint8_t nullMask = 0;
    uint32_t nullByte = 0;
    uint32_t offset = 0;
    int32_t ifTrue = kAccept;
    int32_t ifFalse = kRefuse;
    int64_t i = 0;     // IntRel
    double d = 0;      // DblRel; BoolRel: 1 for true, 0 for false
    std::string text;  // TextRel: the constant; Prefix: the prefix
    const exprimpl::TQKLikePattern* like = nullptr;  // Like
  };

  // The layout serial the row buffers must follow (the plans' serial).
  uint64_t Layout() const noexcept { return layout_; }
  // True when the row in `row` (a buffer of that layout) passes.
  bool Matches(const uint8_t* row) const noexcept;
  const std::vector<TStep>& Steps() const noexcept { return steps_; }
  int32_t Entry() const noexcept { return entry_; }

 private:
  friend class exprimpl::TQKExpression;
  std::vector<TStep> steps_;
  int32_t entry_ = kRefuse;
  uint64_t layout_ = 0;
};

// What the store (or any other row source) offers the expression engine.
struct IQKStanExpressionDataSource : virtual IQKUnknown {
  QK_INTERFACE_ID(0x2008);
  // Index of the column with that name (compared without regard to case), -1
  // when unknown. Called at prepare time only.
  virtual int32_t VarIndex(std::string_view name) = 0;
  // Data type of column i.
  virtual TQKDataType VarType(int32_t index) = 0;
  // Value of column i in the current row.
  virtual void GetVarData(int32_t index, TQKValue& value) = 0;
  // Stores a value into column i of the current row (calculated columns).
  virtual void SetVarData(int32_t index, const TQKValue& value) = 0;
  // Accumulated value of sub-aggregate i (aggregate machinery; a plain table
  // source sets Null).
  virtual void GetSubAggregateValue(int32_t index, TQKValue& value) = 0;
  // The current row as an opaque position, and repositioning to one.
  virtual void* GetPosition() = 0;
  virtual void SetPosition(void* position) = 0;
  // The current row's number, counted from 1.
  virtual int32_t GetRowNum() = 0;
  // Fast read of column i of the current row into `cell`, no allocation.
  // Returns false when the source does not offer cell reads for the column;
  // the evaluator then uses GetVarData. Sources should implement it for
  // every column type they store.
  virtual bool GetVarCell(int32_t index, TQKExprCell& cell) {
    (void)index;
    (void)cell;
    return false;
  }
  // Called at prepare time only: the typed read of column i and the serial
  // of the layout it belongs to; false when the column has none (it is
  // then read by cell).
  virtual bool GetVarPlan(int32_t index, TQKExprColumnPlan& plan, uint64_t& layout) {
    (void)index;
    (void)plan;
    (void)layout;
    return false;
  }
  // Called once per evaluation when the expression holds plans.
  virtual TQKExprRowBuffer GetRowBuffer() { return {}; }
};

// ---------------------------------------------------------------------------
// Evaluator and parser
// ---------------------------------------------------------------------------

// Kind of a sub-aggregate (the aggregate function calls of an expression).
enum class TQKAggregateKind : uint8_t { akSum, akAvg, akCount, akMin, akMax };
using enum TQKAggregateKind;

struct IQKStanExpressionEvaluator : virtual IQKUnknown {
  QK_INTERFACE_ID(0x2010);
  // Number of aggregate calls in the expression, in the order they were
  // written, and the kind of call i.
  virtual int32_t GetSubAggregateCount() = 0;
  virtual TQKAggregateKind GetSubAggregateKind(int32_t index) = 0;
  virtual TQKPtr<IQKStanExpressionDataSource> GetDataSource() = 0;
  // Reserved notification hook; always answers 0.
  virtual int32_t HandleNotification(int32_t kind, int32_t reason, intptr_t param1,
                                     intptr_t param2) = 0;
  // Evaluates the expression for the data source's current row. For a
  // calculated column (an assignment) the value is also stored into the column.
  // Errors raise 118 (one wrapper per operator or function level).
  virtual void Evaluate(TQKValue& result) = 0;
  // Evaluates the argument of sub-aggregate i for the current row; the text
  // "*" for COUNT(*).
  virtual void EvaluateSubAggregateArg(int32_t index, TQKValue& result) = 0;
  // Filters and checks: true when the result is Boolean true (Null is false).
  // Builds no value object: the hot path of view rebuilds.
  virtual bool EvaluateCondition() = 0;
  // Data type of the expression's result (of the value for an assignment).
  virtual TQKDataType ResultType() = 0;
  // The condition compiled for packed row buffers (see TQKExprRowFilter);
  // nullptr when some part of it needs the evaluator. Owned by the
  // evaluator. EvaluateCondition uses it by itself whenever the source
  // hands a buffer of its layout; a caller holding the row's buffer may
  // call it directly and skip the source.
  virtual const TQKExprRowFilter* GetRowFilter() { return nullptr; }
};

// Parser flags (bit n = flag ordinal n, i.e. the values 1, 2, 4, 8).
enum class TQKParserFlag : uint8_t {
  pfCondition,   // 1: a filter or check constraint (Boolean result)
  pfAggregate,   // 2: the result must be aggregated
  pfValue,       // 4: any result type; with a field name an assignment to it
  pfBindToField  // 8: column references bind to the field name's column when it exists
};
using enum TQKParserFlag;
using TQKParserFlags = TQKSet<TQKParserFlag, uint8_t>;

struct IQKStanExpressionParser : virtual IQKUnknown {
  QK_INTERFACE_ID(0x2009);
  // The data source of the last preparation.
  virtual TQKPtr<IQKStanExpressionDataSource> GetDataSource() = 0;
  // Parses and types `text` against `source`; raises EQKException 100-117
  // (components "Stan", "Eval") on errors.
  virtual TQKPtr<IQKStanExpressionEvaluator> Prepare(IQKStanExpressionDataSource* source,
                                                     std::string_view text,
                                                     std::string_view fieldName,
                                                     TQKParserFlags flags,
                                                     TQKExpressionOptions options) = 0;
};

// Registers the parser's factory (class id IQKStanExpressionParser::IID,
// multi-instance) through a start-up hook. Idempotent.
void QKExprRegister();

// Convenience: prepares with a new parser object (no factory needed).
TQKPtr<IQKStanExpressionEvaluator> QKExprPrepare(IQKStanExpressionDataSource* source,
                                                 std::string_view text,
                                                 std::string_view fieldName = {},
                                                 TQKParserFlags flags = {pfCondition},
                                                 TQKExpressionOptions options = {});

// The clock of SYSDATE and friends; the default is QKNow. Tests pin "now"
// with their own procedure; nullptr restores the default.
using TQKExprNowProc = TQKTimeStamp (*)();
void QKExprSetNowProc(TQKExprNowProc proc) noexcept;

// Limits that protect the engine from hostile texts.
inline constexpr int QK_EXPR_MAX_DEPTH = 200;                     // nesting of the tree
inline constexpr size_t QK_EXPR_MAX_STRING = 16u * 1024u * 1024u;  // bytes of one string result

}  // namespace qk
