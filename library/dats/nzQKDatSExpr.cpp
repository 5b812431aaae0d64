// The bridge from a table's expression data source to the library's
// expression engine: column expressions compile with the engine unless a
// compiler was installed (QKDatSSetExpressionCompiler).
#include <cmath>

#include "dats/nzQKDatSManager.h"
#include "dats/nzQKDatSPrivate.h"
#include "expr/nzQKStanExpr.h"

namespace qk {

namespace {

// The engine's view of a table's data source: typed cell reads straight
// from the row buffers.
class TQKDatSEngineSource final : public TQKComObject, public IQKStanExpressionDataSource {
 public:
  // Keeps only a reference to ds, so the data source must outlive this object and every evaluator
  // that holds it.
  explicit TQKDatSEngineSource(IQKDatSExpressionDS& ds) noexcept : ds_(ds) {}
  // Answers IQKStanExpressionDataSource itself and passes any other interface id on to
  // TQKComObject.
  void* QueryInterface(const TQKGUID& iid) noexcept override {
    QK_QI(IQKStanExpressionDataSource);
    return TQKComObject::QueryInterface(iid);
  }
  // Reports the table data source's class name, not this adapter's.
  std::string ClassName() const override { return "TQKDatSTableExpressionDS"; }
  int32_t VarIndex(std::string_view name) override { return ds_.VarIndex(name); }
  TQKDataType VarType(int32_t index) override { return ds_.VarType(index); }
  void GetVarData(int32_t index, TQKValue& value) override { value = ds_.GetVarData(index); }
  void SetVarData(int32_t index, const TQKValue& value) override { ds_.SetVarData(index, value); }
  void GetSubAggregateValue(int32_t index, TQKValue& value) override { ds_.GetSubAggregateValue(index, value); }
  // Positions cross the engine as untyped pointers that are row pointers; SetPosition casts back,
  // so only a value from GetPosition or nullptr may come in.
  void* GetPosition() override { return ds_.Position(); }
  void SetPosition(void* position) override { ds_.SetPosition(static_cast<TQKDatSRow*>(position)); }
  int32_t GetRowNum() override { return ds_.RowNum(); }

  // Offers the engine a direct-read plan for a column. It returns false when there is no source
  // table, the column list is not prepared, the index is out of range or the storage has no plan
  // kind. On success it copies kind, offset and NULL bit from the layout and returns the list's
  // layout serial, which the expression filter later compares with the table's to tell whether the
  // plan still fits the rows.
  bool GetVarPlan(int32_t index, TQKExprColumnPlan& plan, uint64_t& layout) override {
    using K = TQKExprColumnPlan::TKind;
    TQKDatSTable* t = ds_.SourceTable();
    if (!t) return false;
    TQKDatSColumnList& cl = t->Columns();
    if (!cl.Prepared() || index < 0 || index >= cl.Count()) return false;
    const TQKDatSColumnLayout& l = cl.Layouts()[index];
    K k = K::None;
    // Only these fixed types get a plan; other fixed types such as dtUInt64, dtCurrency, dtBCD and
    // dtGUID stay K::None and return false.
    if (l.kind == skFixed) {
      switch (l.type) {
        // Booleans are kept as 16-bit values, matching the int16_t read in GetVarCell.
        case dtBoolean: k = K::Bool16; break;
        case dtSByte: k = K::Int8; break;
        case dtInt16: k = K::Int16; break;
        case dtInt32: k = K::Int32; break;
        case dtInt64: k = K::Int64; break;
        case dtByte: k = K::UInt8; break;
        case dtUInt16: k = K::UInt16; break;
        case dtUInt32: k = K::UInt32; break;
        case dtDouble: k = K::Double; break;
        case dtDate: k = K::Date32; break;
        case dtTime: k = K::Time32; break;
        case dtDateTime: k = K::DateTimeMs; break;
        case dtDateTimeStamp: k = K::Stamp; break;
        default: break;
      }
    } else if (l.kind == skAnsi && l.charSize == 1 && l.type == dtAnsiString) {
      // Strings get a plan only when stored as one-byte ANSI text of type dtAnsiString.
      k = K::Text16;
    }
    if (k == K::None) return false;
    plan.kind = k;
    plan.offset = l.offset;
    plan.nullByte = l.nullByte;
    plan.nullMask = l.nullMask;
    layout = cl.LayoutSerial();
    return true;
  }

  // Empty when no row is positioned; otherwise the row's plain buffer for the data source's
  // version, paired with the layout serial of the row's table.
  TQKExprRowBuffer GetRowBuffer() override {
    TQKDatSRow* row = ds_.Position();
    if (!row) return {};
    return {row->PlainBuffer(ds_.Version()), row->Table()->Columns().LayoutSerial()};
  }

  // Fills a typed cell for the positioned row. It returns true with vkNull when there is no row or
  // the value is NULL, and false for an index outside the columns or for a reference or object
  // column, which have no cell form.
  bool GetVarCell(int32_t index, TQKExprCell& cell) override {
    TQKDatSRow* row = ds_.Position();
    if (!row) {
      cell.kind = vkNull;
      return true;
    }
    TQKDatSColumnList& cl = row->Table()->Columns();
    if (index < 0 || index >= cl.Count()) return false;
    const TQKDatSColumnLayout& l = cl.Layouts()[index];
    if (l.kind == skRef || l.kind == skObject) return false;
    const void* d;
    uint32_t len = 0;
    if (l.kind == skFixed) {
      // Numbers, dates and GUIDs straight from the row buffer.
      d = row->FixedCell(l, index, ds_.Version());
      // FixedCell gives no pointer for a NULL value.
      if (!d) {
        cell.kind = vkNull;
        return true;
      }
    } else if (!row->GetData(index, ds_.Version(), d, len)) {
      // Variable-size values come through GetData together with their length; a false result from
      // it counts as NULL.
      cell.kind = vkNull;
      return true;
    }
    auto* p = static_cast<const uint8_t*>(d);
    switch (l.type) {
      // Booleans read as 16-bit integers; any nonzero value is true.
      case dtBoolean: cell.kind = vkBoolean; cell.b = DatSLoad<int16_t>(p) != 0; return true;
      case dtSByte: cell.kind = vkSByte; cell.i = DatSLoad<int8_t>(p); return true;
      case dtInt16: cell.kind = vkInt16; cell.i = DatSLoad<int16_t>(p); return true;
      case dtInt32: cell.kind = vkInt32; cell.i = DatSLoad<int32_t>(p); return true;
      case dtInt64: cell.kind = vkInt64; cell.i = DatSLoad<int64_t>(p); return true;
      case dtByte: cell.kind = vkByte; cell.i = DatSLoad<uint8_t>(p); return true;
      case dtUInt16: cell.kind = vkUInt16; cell.i = DatSLoad<uint16_t>(p); return true;
      case dtUInt32: cell.kind = vkUInt32; cell.i = DatSLoad<uint32_t>(p); return true;
      // The unsigned value is kept bit for bit in the signed field, so 2^63 reads back as -2^63
      // there while the kind stays vkUInt64.
      case dtUInt64: cell.kind = vkUInt64; cell.i = int64_t(DatSLoad<uint64_t>(p)); return true;
      case dtDouble: cell.kind = vkDouble; cell.d = DatSLoad<double>(p); return true;
      // Passes the stored 64-bit integer as it is.
      case dtCurrency: cell.kind = vkCurrency; cell.i = DatSLoad<int64_t>(p); return true;
      case dtBCD:
      case dtFmtBCD: cell.kind = vkBCD; cell.bcd = DatSLoad<TQKBcd>(p); return true;
      case dtDateTime:
        cell.kind = vkTimeStamp;
        // The stored double is rounded to the nearest whole count before conversion, so 1500.6
        // becomes 1501.
        cell.ts = QKTotalMSecsToTimeStamp(int64_t(std::llround(DatSLoad<double>(p))));
        return true;
      // Times and dates are both read as 32-bit integers and converted to a time stamp.
      case dtTime: cell.kind = vkTimeStamp; cell.ts = QKMSecsToTimeStamp(DatSLoad<int32_t>(p)); return true;
      case dtDate: cell.kind = vkTimeStamp; cell.ts = QKDayNumberToTimeStamp(DatSLoad<int32_t>(p)); return true;
      case dtDateTimeStamp: cell.kind = vkTimeStamp; cell.ts = DatSLoad<TQKTimeStamp>(p); return true;
      case dtGUID: cell.kind = vkGUID; cell.guid = DatSLoad<TQKGUID>(p); return true;
      case dtWideString:
      case dtWideMemo:
      case dtWideHMemo:
        cell.kind = vkWideString;
        // Here len counts 16-bit units; for the byte and string kinds below it counts bytes.
        cell.wide = std::u16string_view(static_cast<const char16_t*>(d), len);
        return true;
      case dtByteString:
      case dtBlob:
      case dtHBlob:
      case dtHBFile:
        cell.kind = vkBytes;
        cell.str = std::string_view(static_cast<const char*>(d), len);
        return true;
      // Every other type, ANSI strings included, is read as a narrow string of len bytes.
      default:
        cell.kind = vkString;
        cell.str = std::string_view(static_cast<const char*>(d), len);
        return true;
    }
  }

 private:
  IQKDatSExpressionDS& ds_;
};

// Holds src_ next to the prepared evaluator, so the adapter lives as long as the evaluator that
// was prepared against it.
class TQKDatSEngineEvaluator final : public IQKDatSEvaluator {
 public:
  TQKDatSEngineEvaluator(TQKPtr<TQKDatSEngineSource> src, TQKPtr<IQKStanExpressionEvaluator> e)
      : src_(std::move(src)), e_(std::move(e)) {}
  TQKValue Evaluate() override {
    TQKValue v;
    e_->Evaluate(v);
    return v;
  }
  bool EvaluateCondition() override { return e_->EvaluateCondition(); }
  TQKDataType ResultType() override { return e_->ResultType(); }
  const TQKExprRowFilter* RowFilter() override { return e_->GetRowFilter(); }
  int SubAggregateCount() override { return e_->GetSubAggregateCount(); }
  TQKAggregateKind SubAggregateKind(int index) override { return e_->GetSubAggregateKind(index); }
  TQKValue EvaluateSubAggregateArg(int index) override {
    TQKValue v;
    e_->EvaluateSubAggregateArg(index, v);
    return v;
  }

 private:
  TQKPtr<TQKDatSEngineSource> src_;
  TQKPtr<IQKStanExpressionEvaluator> e_;
};

}  // namespace

namespace {
std::unique_ptr<IQKDatSEvaluator> EngineCompile(const std::string& expression, IQKDatSExpressionDS& ds,
                                                TQKParserFlags flags, TQKExpressionOptions options) {
  // The adapter is reference counted; the evaluator built below becomes a second holder of it.
  TQKPtr<TQKDatSEngineSource> src(new TQKDatSEngineSource(ds));
  // No flags means a value expression; the expression filter passes pfCondition instead.
  if (flags.Empty()) flags = {pfValue};
  // The value is computed here and stored by the table (type conversion and
  // write rules apply), so no field name is bound for an assignment.
  TQKPtr<IQKStanExpressionEvaluator> e = QKExprPrepare(src.Get(), expression, {}, flags, options);
  return std::make_unique<TQKDatSEngineEvaluator>(std::move(src), std::move(e));
}
}  // namespace

// The target column is ignored and no expression options are passed, so this compiles with the
// engine directly, bypassing any installed compiler.
std::unique_ptr<IQKDatSEvaluator> QKDatSEngineCompile(const std::string& expression, IQKDatSExpressionDS& ds,
                                                      TQKDatSColumn* /*target*/, TQKParserFlags flags) {
  return EngineCompile(expression, ds, flags, {});
}

// An installed compiler takes precedence. It gets a null target and never sees options, which
// reach only the engine path.
std::unique_ptr<IQKDatSEvaluator> DatSCompile(const std::string& expression, IQKDatSExpressionDS& ds,
                                              TQKParserFlags flags, TQKExpressionOptions options) {
  const TQKDatSExpressionCompiler& comp = QKDatSExpressionCompiler();
  return comp ? comp(expression, ds, nullptr, flags) : EngineCompile(expression, ds, flags, options);
}

}  // namespace qk
