// Storage interface, part: row lists.
// Included only through dats/nzQKDatSManager.h, which gives the parts in
// their order (each builds on the ones before it).
#pragma once

#ifndef QK_DATS_INTERFACE
#error "include dats/nzQKDatSManager.h"
#endif

namespace qk {

// ---------------------------------------------------------------------------
// Row lists
// ---------------------------------------------------------------------------
// A list of rows that does not own them.
class TQKDatSRowListBase : public TQKDatSListOf<TQKDatSRow> {
 public:
  TQKDatSRowListBase() noexcept : TQKDatSListOf(false) {}
  explicit TQKDatSRowListBase(bool owns) noexcept : TQKDatSListOf(owns) {}
  std::string ClassName() const override { return "TQKDatSRowListBase"; }
};

// The table's rows: owns them and numbers them.
class TQKDatSTableRowList final : public TQKDatSRowListBase {
 public:
  explicit TQKDatSTableRowList(TQKDatSTable* t) noexcept : TQKDatSRowListBase(true), table_(t) {}
  ~TQKDatSTableRowList() override;
  std::string ClassName() const override { return "TQKDatSTableRowList"; }
  TQKDatSTable* Table() const noexcept { return table_; }
  // Adds a row of this table (state rules and checks as the row's state
  // machine says); -1 appends.
  void Insert(TQKDatSObject* item, int index = -1) override;
  void Delete(int index, bool keep = false) override;
  void Clear() override;
  // Position of a row: binary search on RowID while rows were only appended.
  int IndexOfRow(const TQKDatSRow* row) const noexcept;
  bool InRowIDOrder() const noexcept { return inOrder_; }
  int32_t RowCounter() const noexcept { return counter_; }

 private:
  friend class TQKDatSTable;
  friend class TQKDatSRow;
  TQKDatSTable* table_;
  int32_t counter_ = 0;
  bool inOrder_ = true;
};

// The nested rows of one parent row (does not own them).
class TQKDatSNestedRowList final : public TQKDatSRowListBase {
 public:
  TQKDatSNestedRowList(TQKDatSRow* parent, int column) noexcept : parent_(parent), column_(column) {}
  ~TQKDatSNestedRowList() override;
  std::string ClassName() const override { return "TQKDatSNestedRowList"; }
  TQKDatSRow* ParentRow() const noexcept { return parent_; }
  int Column() const noexcept { return column_; }
  // Adding links the row's parent reference; removing unlinks it.
  void Insert(TQKDatSObject* item, int index = -1) override;
  void Delete(int index, bool keep = false) override;
  void Clear() override;

 private:
  friend class TQKDatSRow;
  TQKDatSRow* parent_;
  int column_;
};

}  // namespace qk
