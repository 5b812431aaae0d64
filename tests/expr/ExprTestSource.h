// A small in-memory data source for the expression tests: typed columns,
// rows of values, a current row, aggregate values and cell reads.
#pragma once

#include <string>
#include <vector>

#include "expr/nzQKStanExpr.h"

namespace qktest {

// An expression data source over rows held in memory: the evaluator finds a column index through
// VarIndex, then reads or writes that cell of the current row; every accessor indexes rows_ by
// cur_ without a bounds check, so a row must exist (AddRow) before any read.
class TExprTestSource final : public qk::TQKComObject, public qk::IQKStanExpressionDataSource {
 public:
  struct Column {
    std::string name;
    qk::TQKDataType type;
  };

  explicit TExprTestSource(std::vector<Column> cols, bool cellReads = true)
      : cols_(std::move(cols)), cellReads_(cellReads) {}

  void* QueryInterface(const qk::TQKGUID& iid) noexcept override {
    QK_QI(qk::IQKStanExpressionDataSource);
    return qk::TQKComObject::QueryInterface(iid);
  }

  // Appends a row (one value per column) and makes it current.
  void AddRow(std::vector<qk::TQKValue> v) {
    // Pads a short row with default values or drops extra ones, so each row holds exactly one
    // value per column.
    v.resize(cols_.size());
    rows_.push_back(std::move(v));
    cur_ = rows_.size() - 1;
  }
  void SetRow(size_t r) { cur_ = r; }
  size_t RowCount() const { return rows_.size(); }
  const qk::TQKValue& Value(size_t col) const { return rows_[cur_][col]; }
  std::vector<qk::TQKValue> aggregates;

  // Compares lengths first, then each byte ignoring ASCII case; returns the first matching
  // column's index, or -1 when no column matches.
  int32_t VarIndex(std::string_view name) override {
    for (size_t i = 0; i < cols_.size(); ++i) {
      const std::string& n = cols_[i].name;
      if (n.size() != name.size()) continue;
      bool eq = true;
      for (size_t k = 0; k < n.size() && eq; ++k)
        eq = std::tolower(uint8_t(n[k])) == std::tolower(uint8_t(name[k]));
      if (eq) return int32_t(i);
    }
    return -1;
  }
  qk::TQKDataType VarType(int32_t i) override { return cols_[size_t(i)].type; }
  void GetVarData(int32_t i, qk::TQKValue& v) override { v = rows_[cur_][size_t(i)]; }
  void SetVarData(int32_t i, const qk::TQKValue& v) override { rows_[cur_][size_t(i)] = v; }
  // An index past the end of aggregates yields null instead of failing.
  void GetSubAggregateValue(int32_t i, qk::TQKValue& v) override {
    if (size_t(i) < aggregates.size()) v = aggregates[size_t(i)];
    else v.SetNull();
  }
  // The position is the row index itself carried in a pointer; SetPosition converts it back, so a
  // saved position restores the same row.
  void* GetPosition() override { return reinterpret_cast<void*>(cur_); }
  void SetPosition(void* p) override { cur_ = reinterpret_cast<size_t>(p); }
  // Row numbers are one-based: current row 0 reports 1.
  int32_t GetRowNum() override { return int32_t(cur_ + 1); }
  bool GetVarCell(int32_t i, qk::TQKExprCell& c) override {
    // False when cell reads were turned off at construction or the value's kind has no cell field;
    // null and unassigned set only the kind.
    if (!cellReads_) return false;
    const qk::TQKValue& v = rows_[cur_][size_t(i)];
    c.kind = v.Kind();
    switch (v.Kind()) {
      case qk::vkUnassigned:
      case qk::vkNull: return true;
      case qk::vkBoolean: c.b = v.RawBoolean(); return true;
      case qk::vkDouble:
      case qk::vkDateTime: c.d = v.RawDouble(); return true;
      case qk::vkString:
      case qk::vkBytes: c.str = v.StrView(); return true;
      case qk::vkWideString: c.wide = v.WideView(); return true;
      case qk::vkTimeStamp: c.ts = v.RawTimeStamp(); return true;
      case qk::vkBCD: c.bcd = v.RawBcd(); return true;
      case qk::vkGUID: c.guid = v.RawGUID(); return true;
      default:
        // Integer kinds and currency share the 64-bit integer field.
        if (v.IsInteger() || v.Kind() == qk::vkCurrency) { c.i = v.RawInt64(); return true; }
        return false;
    }
  }

 private:
  std::vector<Column> cols_;
  std::vector<std::vector<qk::TQKValue>> rows_;
  size_t cur_ = 0;
  bool cellReads_;
};

}  // namespace qktest
