// Storage interface, part: forward declarations, enumerations and the hooks of collation and expressions.
// Included only through dats/nzQKDatSManager.h, which gives the parts in
// their order (each builds on the ones before it).
#pragma once

#ifndef QK_DATS_INTERFACE
#error "include dats/nzQKDatSManager.h"
#endif

#include <cstdint>
#include <cstring>
#include <bit>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include "stan/nzQKStanConvert.h"
#include "stan/nzQKStanError.h"
#include "stan/nzQKStanIntf.h"
#include "stan/nzQKStanValue.h"
#include "expr/nzQKStanExpr.h"

namespace qk {


class TQKDatSObject;
class TQKDatSList;
class TQKDatSManager;
class TQKDatSTable;
class TQKDatSColumn;
class TQKDatSColumnList;
class TQKDatSRow;
class TQKDatSTableRowList;
class TQKDatSNestedRowList;
class TQKDatSUpdatesJournal;
class TQKDatSRelation;
class TQKDatSColumnSublist;
class TQKDatSView;
class TQKDatSViewList;
class TQKDatSConstraintList;
class TQKDatSRelationList;
class TQKDatSRefCounter;
class TQKDatSTableExpressionDS;
class TQKExprRowFilter;

// ---------------------------------------------------------------------------
// Enumerations
// ---------------------------------------------------------------------------
enum class TQKDatSNotifyKind : uint8_t {
  nkAdding, nkAdded, nkRemoving, nkRemoved, nkStructureChanged, nkRenamed,
  nkMechanismChanged, nkViewChanged, nkRowChanged, nkRowErrorChanged
};
using enum TQKDatSNotifyKind;

enum class TQKDatSRowState : uint8_t {
  rsInitializing, rsDetached, rsInserted, rsDeleted, rsModified, rsUnchanged,
  rsEditing, rsCalculating, rsChecking, rsDestroying, rsForceWrite,
  rsImportingCurent, rsImportingOriginal, rsImportingProposed
};
using enum TQKDatSRowState;
using TQKDatSRowStates = TQKSet<TQKDatSRowState, uint16_t>;
std::string_view QKDatSRowStateName(TQKDatSRowState s) noexcept;

enum class TQKDatSRowVersion : uint8_t { rvDefault, rvCurrent, rvOriginal, rvPrevious, rvProposed };
using enum TQKDatSRowVersion;

// The flag of nkRowChanged: what observers can still read of the values
// they saw before the change (views and aggregates use it to find the
// row's old place and take its old contribution out without a scan).
inline constexpr intptr_t QK_DATS_ROWCHANGE_UNKNOWN = 0;   // gone: find and recompute from the list
inline constexpr intptr_t QK_DATS_ROWCHANGE_PREVIOUS = 1;  // readable as rvPrevious during the notice
inline constexpr intptr_t QK_DATS_ROWCHANGE_SAME = 2;      // the values did not change (state only)

enum class TQKDatSLoadMode : uint8_t { ldNone, ldFetch, ldFetchAll, ldClearing, ldRefresh };
using enum TQKDatSLoadMode;

enum class TQKDatSCheckKind : uint8_t {
  ckRemove, ckInsert, ckDelete, ckUpdate, ckAccept, ckColumnChange, ckReject
};
using enum TQKDatSCheckKind;

// Options of a sort (views, unique keys).
enum class TQKSortOption : uint8_t { soNoCase, soNullLess, soDescending, soUnique, soPrimary };
using enum TQKSortOption;
using TQKSortOptions = TQKSet<TQKSortOption, uint8_t>;

// Comparison flags of CompareColumn / CompareRows.
enum class TQKDatSCompareFlag : uint8_t {
  cfNoCase,     // letters compare without case
  cfPartial,    // a string compares as a prefix of the other value
  cfNullFirst,  // ascending, NULL sorts before every value
  cfDesc,       // the order is reversed
  cfCache       // CompareRows may keep the other row's values in its cache
};
using enum TQKDatSCompareFlag;
using TQKDatSCompareFlags = TQKSet<TQKDatSCompareFlag, uint8_t>;

// The component name of every storage error.
inline constexpr const char* QK_DATS_COMPONENT = "DatS";
// Raises the catalogued storage error `code`.
[[noreturn]] void QKDatSError(TQKErrorCode code, const TQKFmtArgs& args = {});

// ---------------------------------------------------------------------------
// Wide-string collation hook
// ---------------------------------------------------------------------------
// Compares two UTF-16 strings over their whole lengths (the caller applies the
// partial and length rules): <0, 0, >0. `noCase` asks for a case-insensitive
// order, `locale` is the table's locale id. The default is the collation
// layer (QKDatSCollationCompare, below); QKDatSDefaultWideCompare orders by
// code point and folds only ASCII letters.
using TQKDatSWideCompare = int (*)(const char16_t* a, size_t la, const char16_t* b, size_t lb,
                                   bool noCase, uint32_t locale);
void QKDatSSetWideCompare(TQKDatSWideCompare proc) noexcept;  // nullptr restores the default
TQKDatSWideCompare QKDatSWideCompareProc() noexcept;
int QKDatSDefaultWideCompare(const char16_t* a, size_t la, const char16_t* b, size_t lb,
                             bool noCase, uint32_t locale) noexcept;

// ---------------------------------------------------------------------------
// Invariants as code
// ---------------------------------------------------------------------------
// The row block list, the updates journal, rows and tables (and views) have
// `std::string CheckInvariants() const`: empty when the structure is sound,
// else what is broken. QK_DATS_ASSERT_INVARIANTS(x) aborts with that text
// and the place; it is active in debug and sanitizer builds and wherever
// QK_DATS_CHECK_INVARIANTS is defined (the storage tests and fuzzers), and
// costs nothing otherwise. The checks walk whole structures: call them
// after operations, never on a hot path.
#if !defined(NDEBUG) || defined(QK_DATS_CHECK_INVARIANTS)
#define QK_DATS_ASSERT_INVARIANTS(obj) \
  ::qk::DatSAssertInvariants((obj).CheckInvariants(), #obj, __FILE__, __LINE__)
#else
#define QK_DATS_ASSERT_INVARIANTS(obj) ((void)0)
#endif
// Prints `broken` with the place to stderr and aborts, unless it is empty.
void DatSAssertInvariants(const std::string& broken, const char* what, const char* file, int line) noexcept;
// Tests that hand-break a structure to prove its check fires are friends
// of it through this name (defined only in tests).
struct TQKDatSInvariantProbe;

// ---------------------------------------------------------------------------
// Expressions: what a compiled expression needs from a table and what the
// table needs from a compiled expression.
// ---------------------------------------------------------------------------
// The table's side: columns by name and the values of a current row.
class IQKDatSExpressionDS {
 public:
  virtual ~IQKDatSExpressionDS() = default;
  virtual int VarIndex(std::string_view name) const = 0;  // column index, -1 if none
  virtual TQKDataType VarType(int index) const = 0;
  virtual TQKValue GetVarData(int index) const = 0;       // current row, rvDefault
  virtual void SetVarData(int index, const TQKValue& v) = 0;
  virtual TQKDatSRow* Position() const = 0;
  virtual void SetPosition(TQKDatSRow* row) = 0;
  virtual int RowNum() const = 0;  // position of the row in its list + 1; 0 without
  // The version of the current row that column reads see (rvDefault unless
  // the owner asks for another one, as aggregates do for a row's previous
  // values).
  virtual TQKDatSRowVersion Version() const { return TQKDatSRowVersion::rvDefault; }
  // The table whose rows the source is positioned on, when it has one: its
  // layouts give compiled expressions typed column reads.
  virtual TQKDatSTable* SourceTable() const { return nullptr; }
  // Accumulated value of sub-aggregate i (aggregate data sources); Null here.
  virtual void GetSubAggregateValue(int /*index*/, TQKValue& value) const { value = TQKValue::Null(); }
};

// A compiled expression evaluated against its data source's current row.
class IQKDatSEvaluator {
 public:
  virtual ~IQKDatSEvaluator() = default;
  virtual TQKValue Evaluate() = 0;
  // Filters and checks: true only for a Boolean true (Null is false).
  virtual bool EvaluateCondition() {
    TQKValue v = Evaluate();
    return !v.IsEmpty() && v.AsBoolean();
  }
  // Aggregate expressions: the aggregate calls in the order written, their
  // kind and the argument of call i for the current row ("*" for COUNT(*)).
  virtual int SubAggregateCount() { return 0; }
  virtual TQKAggregateKind SubAggregateKind(int /*index*/) { return akSum; }
  virtual TQKValue EvaluateSubAggregateArg(int /*index*/) { return TQKValue::Null(); }
  // The type of the result when the compiler knows it (dtUnknown: any).
  virtual TQKDataType ResultType() { return dtUnknown; }
  // A condition compiled for the table's row buffers (the expression
  // engine's TQKExprRowFilter), owned by the evaluator; nullptr when the
  // condition needs EvaluateCondition.
  virtual const TQKExprRowFilter* RowFilter() { return nullptr; }
};

// Compiles `expression` against `ds`; `target` is the column whose value the
// expression computes (nullptr for filters and checks); `flags` are the
// parser's (empty for column expressions).
using TQKDatSExpressionCompiler = std::function<std::unique_ptr<IQKDatSEvaluator>(
    const std::string& expression, IQKDatSExpressionDS& ds, TQKDatSColumn* target, TQKParserFlags flags)>;
// The process-wide compiler. Without one installed (nullptr restores that),
// column expressions compile with the library's expression engine
// (QKDatSEngineCompile).
void QKDatSSetExpressionCompiler(TQKDatSExpressionCompiler c);
const TQKDatSExpressionCompiler& QKDatSExpressionCompiler();
std::unique_ptr<IQKDatSEvaluator> QKDatSEngineCompile(const std::string& expression, IQKDatSExpressionDS& ds,
                                                      TQKDatSColumn* target, TQKParserFlags flags);

}  // namespace qk
