// Conditions compiled for packed row buffers: the tests a condition's tree
// compiles to, chained by where each outcome leads, and their run over a row.
//
// Every test gives the same answer as the evaluator's walk of the tree:
// a NULL column is below any constant (so `Price > 100` refuses it and
// `not (Price > 100)` accepts it), integers compare as integers, other
// numbers and dates as doubles (a NaN is unordered), texts by bytes, a
// Boolean by truth, IS NULL takes the empty text for NULL, and LIKE runs
// the pattern the expression compiled. Parts whose answer could depend on
// a conversion per row (a text read as a number, the partial-match
// options on texts, a text against a Boolean) are left to the evaluator,
// and then so is the whole condition.
#include <cmath>
#include <cstring>

#include "expr/nzQKStanExprPriv.h"

namespace qk {

using K = TQKExprColumnPlan::TKind;
using T = TQKExprRowFilter::TTest;

namespace {

template <class V>
V LoadAs(const uint8_t* p) noexcept {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

int64_t LoadInt(K kind, const uint8_t* p) noexcept {
  switch (kind) {
    case K::Bool16:
    case K::Int16: return LoadAs<int16_t>(p);
    case K::Int8: return LoadAs<int8_t>(p);
    case K::Int32: return LoadAs<int32_t>(p);
    case K::Int64: return LoadAs<int64_t>(p);
    case K::UInt8: return LoadAs<uint8_t>(p);
    case K::UInt16: return LoadAs<uint16_t>(p);
    case K::UInt32: return LoadAs<uint32_t>(p);
    default: return 0;
  }
}

// A number or date cell as the double the evaluator compares it as.
double LoadDouble(K kind, const uint8_t* p) noexcept {
  if (kind == K::Double) return LoadAs<double>(p);
  if (exprimpl::QKExprPlanIsDate(kind)) return exprimpl::QKExprPlanDate(kind, p);
  return double(LoadInt(kind, p));
}

bool IsIntKind(K kind) noexcept {
  switch (kind) {
    case K::Int8: case K::Int16: case K::Int32: case K::Int64:
    case K::UInt8: case K::UInt16: case K::UInt32: return true;
    default: return false;
  }
}

// Bit of a relation in TStep::relMask: less 0, equal 1, greater 2,
// unordered 3.
inline unsigned RelBit(double a, double b) noexcept { return a < b ? 0 : (a > b ? 2 : (a == b ? 1 : 3)); }
template <class V>
inline unsigned RelBitOrdered(V a, V b) noexcept { return a < b ? 0 : (a > b ? 2 : 1); }

inline bool Passes(const TQKExprRowFilter::TStep& s, const uint8_t* row) noexcept {
  const bool has = (row[s.nullByte] & s.nullMask) != 0;
  const uint8_t* p = row + s.offset;
  switch (s.test) {
    case T::IntRel:
      return has ? (s.relMask >> RelBitOrdered(LoadInt(s.kind, p), s.i)) & 1 : s.relMask & 1;
    case T::DblRel:
      return has ? (s.relMask >> RelBit(LoadDouble(s.kind, p), s.d)) & 1 : s.relMask & 1;
    case T::BoolRel: {
      if (!has) return s.relMask & 1;
      bool x = s.kind == K::Double || exprimpl::QKExprPlanIsDate(s.kind) ? LoadDouble(s.kind, p) != 0
                                                                         : LoadInt(s.kind, p) != 0;
      bool y = s.d != 0;
      return (s.relMask >> (x == y ? 1 : (x ? 2 : 0))) & 1;
    }
    case T::TextRel: {
      if (!has) return s.relMask & 1;
      std::string_view v(reinterpret_cast<const char*>(p + 2), LoadAs<uint16_t>(p));
      int c = v.compare(s.text);
      return (s.relMask >> (c < 0 ? 0 : (c > 0 ? 2 : 1))) & 1;
    }
    case T::IsNull:
      return (!has || (s.kind == K::Text16 && LoadAs<uint16_t>(p) == 0)) != s.negate;
    case T::Prefix: {
      if (!has) return s.negate;
      // The first byte turns most rows away without a call.
      const size_t len = LoadAs<uint16_t>(p), n = s.text.size();
      bool m = len >= n && (n == 0 || (p[2] == uint8_t(s.text[0]) && std::memcmp(p + 3, s.text.data() + 1, n - 1) == 0));
      return m != s.negate;
    }
    case T::Like: {
      if (!has) return s.negate;
      std::string_view v(reinterpret_cast<const char*>(p + 2), LoadAs<uint16_t>(p));
      return exprimpl::QKLikeMatch(*s.like, v) != s.negate;
    }
    case T::Truth:
      if (!has) return false;
      if (s.kind == K::Double || exprimpl::QKExprPlanIsDate(s.kind)) return LoadDouble(s.kind, p) != 0;
      return LoadInt(s.kind, p) != 0;
  }
  return false;
}

}  // namespace

bool TQKExprRowFilter::Matches(const uint8_t* row) const noexcept {
  int32_t i = entry_;
  const TStep* steps = steps_.data();
  while (i >= 0) {
    const TStep& s = steps[i];
    i = Passes(s, row) ? s.ifTrue : s.ifFalse;
  }
  return i == kAccept;
}

namespace exprimpl {

namespace {

// The relations (-1, 0, 1, 2 as bits 0..3) for which `op` holds.
uint8_t RelationMask(uint8_t op) noexcept {
  switch (op) {
    case opEQ: return 0b0010;
    case opNE: return 0b1101;
    case opGE: return 0b0110;
    case opLE: return 0b0011;
    case opGT: return 0b0100;
    case opLT: return 0b0001;
    default: return 0;
  }
}

// The operator with its operands swapped (`100 < Price` is `Price > 100`).
uint8_t Mirrored(uint8_t op) noexcept {
  switch (op) {
    case opGE: return opLE;
    case opLE: return opGE;
    case opGT: return opLT;
    case opLT: return opGT;
    default: return op;
  }
}

bool Planned(const TNode* n) noexcept { return n && n->kind == nkColumn && n->plan.kind != K::None; }

// The truth of a constant; false when reading it could fail (a text).
bool ConstTruth(const TEV& c, bool& truth) noexcept {
  switch (c.k) {
    case TEK::Null: truth = false; return true;
    case TEK::Bool: truth = c.b; return true;
    case TEK::Int: truth = c.i != 0; return true;
    case TEK::Dbl:
    case TEK::Date: truth = c.d != 0; return true;
    default: return false;
  }
}

}  // namespace

int32_t TQKExpression::EmitFilter(TNode* n, int32_t ifTrue, int32_t ifFalse, TQKExprRowFilter& f) {
  using TStep = TQKExprRowFilter::TStep;
  auto leaf = [&](TStep s, const TNode* col) {
    s.kind = col->plan.kind;
    s.offset = col->plan.offset;
    s.nullByte = col->plan.nullByte;
    s.nullMask = col->plan.nullMask;
    s.ifTrue = ifTrue;
    s.ifFalse = ifFalse;
    f.steps_.push_back(std::move(s));
    return int32_t(f.steps_.size() - 1);
  };
  if (!n) return kNoFilter;
  if (n->kind == nkConst) {
    bool t;
    return ConstTruth(n->cval, t) ? (t ? ifTrue : ifFalse) : kNoFilter;
  }
  if (n->kind == nkColumn) {
    if (!Planned(n) || n->plan.kind == K::Text16) return kNoFilter;
    TStep s;
    s.test = T::Truth;
    return leaf(std::move(s), n);
  }
  if (n->kind != nkOper) return kNoFilter;
  switch (n->op) {
    case opAnd:
    case opOr: {
      // Built from the last operand back: each one leads to the next on
      // the outcome that does not decide the chain.
      bool isOr = n->op == opOr;
      int32_t next = isOr ? ifFalse : ifTrue;
      for (size_t k = n->args.size(); k-- > 0;) {
        next = isOr ? EmitFilter(n->args[k], ifTrue, next, f) : EmitFilter(n->args[k], next, ifFalse, f);
        if (next == kNoFilter) return kNoFilter;
      }
      return next;
    }
    case opNot: return EmitFilter(n->left, ifFalse, ifTrue, f);
    case opIsNull:
    case opIsNotNull: {
      if (!Planned(n->left)) return kNoFilter;
      TStep s;
      s.test = T::IsNull;
      s.negate = n->op == opIsNotNull;
      return leaf(std::move(s), n->left);
    }
    case opLike:
    case opNotLike: {
      // Only a pattern compiled at prepare (a constant one) on a text column.
      if (!Planned(n->left) || n->left->plan.kind != K::Text16 || !n->like || n->value.IsUnassigned())
        return kNoFilter;
      TStep s;
      s.negate = n->op == opNotLike;
      if (n->like->prefixOnly) {
        s.test = T::Prefix;
        s.text = n->like->prefix;
      } else {
        s.test = T::Like;
        s.like = n->like.get();
      }
      return leaf(std::move(s), n->left);
    }
    case opEQ: case opNE: case opGE: case opLE: case opGT: case opLT: {
      TNode* col = n->left;
      TNode* cst = n->right;
      uint8_t op = n->op;
      if (col && cst && col->kind == nkConst && cst->kind == nkColumn) {
        std::swap(col, cst);
        op = Mirrored(op);
      }
      if (!Planned(col) || !cst || cst->kind != nkConst) return kNoFilter;
      const TEV& c = cst->cval;
      if (c.k == TEK::Null || c.k == TEK::Var) return kNoFilter;
      const bool noCase = options_.Has(ekNoCase), partial = options_.Has(ekPartial);
      TStep s;
      s.relMask = RelationMask(op);
      const K kind = col->plan.kind;
      if (kind == K::Text16) {
        // Texts by bytes, as the evaluator compares them unless the partial
        // options rewrite the operands.
        if (c.k != TEK::Str || (partial && (noCase || op == opEQ || op == opNE))) return kNoFilter;
        s.test = T::TextRel;
        s.text = std::string(c.s);
        return leaf(std::move(s), col);
      }
      // A number, a date or a Boolean column.
      if (kind == K::Bool16 || c.k == TEK::Bool) {
        bool y;
        if (c.k == TEK::Bool) y = c.b;
        else if (c.k == TEK::Int) y = c.i != 0;
        else if (c.k == TEK::Dbl || c.k == TEK::Date) y = c.d != 0;
        else return kNoFilter;
        s.test = T::BoolRel;
        s.d = y ? 1 : 0;
        return leaf(std::move(s), col);
      }
      if (IsIntKind(kind) && c.k == TEK::Int) {
        s.test = T::IntRel;
        s.i = c.i;
        return leaf(std::move(s), col);
      }
      s.test = T::DblRel;
      if (c.k == TEK::Int) {
        s.d = double(c.i);
      } else if (c.k == TEK::Dbl || c.k == TEK::Date) {
        s.d = c.d;
      } else if (c.k == TEK::Str && !(noCase && partial)) {
        // The evaluator converts the text on every row; it is the same text
        // each time, so once here does (a text that does not convert
        // raises there, so it stays with the evaluator).
        try {
          s.d = QKExprPlanIsDate(kind) ? QKExprToDate(c, QKDefaultFormatSettings()) : QKExprToDouble(c);
        } catch (const std::exception&) {
          return kNoFilter;
        }
      } else {
        return kNoFilter;
      }
      return leaf(std::move(s), col);
    }
    default: return kNoFilter;
  }
}

void TQKExpression::BuildRowFilter() {
  filter_.reset();
  if (!planLayout_ || !root_) return;
  auto f = std::make_unique<TQKExprRowFilter>();
  int32_t entry = EmitFilter(root_, TQKExprRowFilter::kAccept, TQKExprRowFilter::kRefuse, *f);
  if (entry == kNoFilter) return;
  f->entry_ = entry;
  f->layout_ = planLayout_;
  filter_ = std::move(f);
}

}  // namespace exprimpl
}  // namespace qk
