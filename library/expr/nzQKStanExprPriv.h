// Internals of the expression engine shared by its source files: the node
// tree, the evaluation value, the function table and the expression object.
// Not part of the library's public interface.
#pragma once

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "expr/nzQKStanExpr.h"

namespace qk {
namespace exprimpl {

// ---------------------------------------------------------------------------
// The evaluation value: a small tagged value that never owns heap memory.
// Strings are views into a node's buffer, a constant, or the data source's
// row; generic values (decimals, currency, GUIDs, large unsigned numbers)
// point at a TQKValue owned by a node.
// ---------------------------------------------------------------------------
enum class TEK : uint8_t { Null, Bool, Int, Dbl, Date, Str, Var };

struct TEV {
  TEK k = TEK::Null;
  bool wide = false;  // Str: the text came from a wide string (results stay wide)
  union {
    bool b;
    int64_t i;
    double d;  // Dbl; Date as the calendar double
    const TQKValue* v;
  };
  std::string_view s;

  TEV() noexcept : i(0) {}
  static TEV Null() noexcept { return TEV(); }
  static TEV Bool(bool x) noexcept { TEV r; r.k = TEK::Bool; r.b = x; return r; }
  static TEV Int(int64_t x) noexcept { TEV r; r.k = TEK::Int; r.i = x; return r; }
  static TEV Dbl(double x) noexcept { TEV r; r.k = TEK::Dbl; r.d = x; return r; }
  static TEV Date(double x) noexcept { TEV r; r.k = TEK::Date; r.d = x; return r; }
  static TEV Str(std::string_view x, bool w = false) noexcept {
    TEV r; r.k = TEK::Str; r.s = x; r.wide = w; return r;
  }
  static TEV Var(const TQKValue* x) noexcept { TEV r; r.k = TEK::Var; r.v = x; return r; }

  bool IsNull() const noexcept { return k == TEK::Null || (k == TEK::Var && v->IsEmpty()); }
  // Null, unassigned or the empty string: "counts as null".
  bool CountsAsNull() const noexcept {
    if (k == TEK::Null) return true;
    if (k == TEK::Str) return s.empty();
    if (k == TEK::Var) {
      if (v->IsEmpty()) return true;
      if (v->Kind() == vkString || v->Kind() == vkBytes) return v->StrView().empty();
      if (v->Kind() == vkWideString) return v->WideView().empty();
    }
    return false;
  }
  bool IsNumber() const noexcept { return k == TEK::Int || k == TEK::Dbl || (k == TEK::Var && v->IsNumeric()); }
};

// Node kinds, operators and scopes of the tree.
enum : uint8_t { nkColumn = 1, nkConst = 2, nkOper = 3, nkFunc = 4 };
enum : uint8_t {
  opAssign = 1, opOr, opAnd, opNot, opEQ, opNE, opGE, opLE, opGT, opLT, opLike, opIsNull,
  opIsNotNull, opIn, opConcat, opAdd, opSub, opMul, opDiv, opNotIn, opAny, opAll, opNotLike,
  opBetween, opNotBetween
};
enum : uint8_t { scUnknown = 0, scRow = 1, scAggregate = 2, scConst = 3 };

struct TQKLikePattern;
struct TQKRegexCache;

struct TQKExpressionNode {
  uint8_t kind = nkConst;
  uint8_t op = 0;
  TQKDataType type = dtUnknown;
  uint8_t scope = scConst;
  bool partial = false;  // never set by the parser
  int depth = 1;
  TQKExpressionNode* left = nullptr;
  TQKExpressionNode* right = nullptr;
  // Constant value; the column's or function's name lives in `name`.
  TQKValue value;
  std::string name;
  int32_t funcIndex = -1;
  int32_t colIndex = -1;
  int32_t aggIndex = -1;
  // Column: the typed read chosen at prepare (kind None: read by cell).
  TQKExprColumnPlan plan;
  // Comparison: a planned number column (left) against a number constant
  // (right) without options, compared straight from the row buffer.
  bool fastCmp = false;
  // Function arguments, IN / ANY / ALL elements, BETWEEN bounds, the LIKE
  // escape; the operands of an AND / OR chain.
  std::vector<TQKExpressionNode*> args;

  // Evaluation state.
  TEV cval;                  // a constant in evaluation form
  std::string cstr;          // text of cval
  std::string buf;           // string results of this node
  TQKValue var;              // generic results of this node
  std::vector<TEV> argv;     // argument array, reused
  std::vector<std::string> argbuf;  // text conversions of arguments, reused
  std::unique_ptr<TQKLikePattern> like;
  std::unique_ptr<TQKRegexCache> regex;

  TQKExpressionNode();
  ~TQKExpressionNode();
};
using TNode = TQKExpressionNode;

class TQKExpression;

// One entry of the function table.
using TQKFuncImpl = void (*)(TQKExpression& e, TNode& n, const TEV* a, int argc, TEV& out);
enum : uint8_t {
  ffOwnNulls = 1,   // the implementation handles null arguments itself
  ffLazy = 2,       // the implementation evaluates its own arguments
  ffVolatile = 4,   // never folded (clock, random numbers)
  ffAggregate = 8,  // aggregate: the value comes from the data source
  ffRowVarying = 16 // reads the data source (ROWNUM): never folded
};
struct TQKFuncDesc {
  std::string_view name;  // upper case
  uint8_t scope;          // 0: from argument scopeArg
  int8_t scopeArg;
  TQKDataType type;       // dtUnknown: from argument typeArg (-1: none)
  int8_t typeArg;
  int8_t minArgs;
  int8_t maxArgs;         // -1: no limit
  TQKFuncImpl impl;
  uint8_t flags;
  TQKAggregateKind aggKind;
};
// The sorted table (built once, read-only afterwards) and lookup by name
// (any case); -1 when unknown.
const std::vector<TQKFuncDesc>& QKExprFunctions();
int QKExprFindFunction(std::string_view name);

// ---------------------------------------------------------------------------
// The expression object
// ---------------------------------------------------------------------------
class TQKExpression final : public TQKComObject, public IQKStanExpressionEvaluator {
 public:
  TQKExpression(TQKExpressionOptions options, IQKStanExpressionDataSource* source);
  ~TQKExpression() override;

  void* QueryInterface(const TQKGUID& iid) noexcept override;
  std::string ClassName() const override { return "TQKExpression"; }

  int32_t GetSubAggregateCount() override { return int32_t(aggregates_.size()); }
  TQKAggregateKind GetSubAggregateKind(int32_t index) override;
  TQKPtr<IQKStanExpressionDataSource> GetDataSource() override { return source_; }
  int32_t HandleNotification(int32_t, int32_t, intptr_t, intptr_t) override { return 0; }
  void Evaluate(TQKValue& result) override;
  void EvaluateSubAggregateArg(int32_t index, TQKValue& result) override;
  bool EvaluateCondition() override;
  TQKDataType ResultType() override;
  const TQKExprRowFilter* GetRowFilter() override { return filter_.get(); }

  // Building (used by the parser).
  TNode* NewNode(uint8_t kind);
  void SetRoot(TNode* root) noexcept { root_ = root; }
  TNode* Root() const noexcept { return root_; }
  void AddAggregate(TNode* n) { n->aggIndex = int32_t(aggregates_.size()); aggregates_.push_back(n); }
  // Prepares constants, folds pure constant subtrees, compiles patterns.
  void Finish();
  // Sets a constant node's value (and its evaluation form).
  void SetConst(TNode* n, TQKValue v);

  // Evaluation (used by the operators and the functions).
  void Eval(TNode* n, TEV& out);
  bool Truth(const TEV& v);
  const TQKFormatSettings& Settings() const noexcept { return settings_; }
  TQKExpressionOptions Options() const noexcept { return options_; }
  IQKStanExpressionDataSource* Source() const noexcept { return source_.Get(); }
  // "Now" for the current evaluation (read once per evaluation).
  double NowCalendar();

 private:
  void EvalOper(TNode* n, TEV& out);
  void EvalFunc(TNode* n, TEV& out);
  void ReadColumn(TNode* n, TEV& out);
  // Takes the current row's buffer for the planned column reads.
  void BeginRow() {
    if (!planLayout_) return;
    TQKExprRowBuffer rb = source_->GetRowBuffer();
    rowBuf_ = rb.layout == planLayout_ ? rb.data : nullptr;
  }
  void Fold(TNode* n);
  void PrepareNode(TNode* n);
  // Compiles the condition for packed row buffers when every part of it
  // can be (nzQKStanExprFilter.cpp); leaves filter_ empty otherwise.
  void BuildRowFilter();
  // Emits the tests of `n` given where each outcome leads; returns the
  // step to start at, or kNoFilter when `n` needs the evaluator.
  int32_t EmitFilter(TNode* n, int32_t ifTrue, int32_t ifFalse, TQKExprRowFilter& f);
  static constexpr int32_t kNoFilter = INT32_MIN;

  TQKExpressionOptions options_;
  TQKPtr<IQKStanExpressionDataSource> source_;
  TNode* root_ = nullptr;
  std::vector<std::unique_ptr<TNode>> nodes_;
  std::vector<TNode*> aggregates_;
  TQKFormatSettings settings_;
  bool haveNow_ = false;
  double now_ = 0;
  uint64_t planLayout_ = 0;          // the layout the column plans follow; 0 none
  const uint8_t* rowBuf_ = nullptr;  // the current row's buffer for them
  std::unique_ptr<TQKExprRowFilter> filter_;  // the condition over row buffers
};

// ---------------------------------------------------------------------------
// Shared helpers (nzQKStanExprEval.cpp)
// ---------------------------------------------------------------------------

// The calendar double of a planned date cell at `p` (a date kind of
// TQKExprColumnPlan), exactly as the cell read gives it.
inline double QKExprPlanDate(TQKExprColumnPlan::TKind kind, const uint8_t* p) noexcept {
  using K = TQKExprColumnPlan::TKind;
  switch (kind) {
    case K::Date32: {
      int32_t v;
      std::memcpy(&v, p, sizeof v);
      return QKTimeStampToCalendar(QKDayNumberToTimeStamp(v));
    }
    case K::Time32: {
      int32_t v;
      std::memcpy(&v, p, sizeof v);
      return QKTimeStampToCalendar(QKMSecsToTimeStamp(v));
    }
    case K::DateTimeMs: {
      double v;
      std::memcpy(&v, p, sizeof v);
      return QKTimeStampToCalendar(QKTotalMSecsToTimeStamp(int64_t(std::llround(v))));
    }
    case K::Stamp: {
      TQKTimeStamp v;
      std::memcpy(&v, p, sizeof v);
      return QKTimeStampToCalendar(v);
    }
    default: return 0;
  }
}
inline bool QKExprPlanIsDate(TQKExprColumnPlan::TKind kind) noexcept {
  using K = TQKExprColumnPlan::TKind;
  return kind == K::Date32 || kind == K::Time32 || kind == K::DateTimeMs || kind == K::Stamp;
}

// Relation of two values: -1 less, 0 equal, 1 greater, 2 not comparable
// (different, no order). Null equals Null and is less than any other value.
int QKExprCompare(const TEV& a, const TEV& b, bool noCase);
bool QKExprEqual(const TEV& a, const TEV& b);

double QKExprToDouble(const TEV& v);
int64_t QKExprToInt64(const TEV& v);
double QKExprToDate(const TEV& v, const TQKFormatSettings& fs);
// Text form of a value; may use `buf` as storage for the view.
std::string_view QKExprToText(const TEV& v, std::string& buf, const TQKFormatSettings& fs);
// Converts an evaluation value into a library value of the node's type.
void QKExprToValue(const TEV& v, TQKDataType type, TQKValue& out);
// Evaluation form of a library value (views into `v`; `storage` takes
// converted texts).
TEV QKExprFromValue(const TQKValue& v, std::string& storage);

// Raises the library's error for a string result that would exceed QK_EXPR_MAX_STRING.
void QKExprCheckLength(uint64_t bytes);

// UTF-8 helpers: decode one character (invalid bytes read as themselves),
// character count, byte offset of character index.
uint32_t QKUtf8Decode(std::string_view s, size_t& pos) noexcept;
void QKUtf8Append(std::string& out, uint32_t cp);
size_t QKUtf8Length(std::string_view s) noexcept;
size_t QKUtf8Offset(std::string_view s, size_t chars) noexcept;
uint32_t QKExprUpperChar(uint32_t c) noexcept;
uint32_t QKExprLowerChar(uint32_t c) noexcept;
void QKExprUpper(std::string_view s, std::string& out);
void QKExprLower(std::string_view s, std::string& out);

// LIKE with "%" and "_" and an escape character; matched iteratively.
struct TQKLikePattern {
  enum : uint8_t { pkChar, pkOne, pkAny };
  struct Item { uint8_t kind; uint32_t cp; };
  std::vector<Item> items;
  bool matchAll = false;  // the pattern "%" alone
  bool empty = false;
  bool noCase = false;
  // Literal characters then one "%" (case-sensitive): a prefix compare.
  bool prefixOnly = false;
  std::string prefix;  // UTF-8
};
void QKLikeCompile(std::string_view pattern, uint32_t escape, bool noCase, TQKLikePattern& out);
bool QKLikeMatch(const TQKLikePattern& p, std::string_view value);

// Errors of the engine.
[[noreturn]] void QKExprThrow(TQKErrorCode code, const TQKFmtArgs& args = {});

}  // namespace exprimpl
}  // namespace qk
