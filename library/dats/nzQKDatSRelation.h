// Storage interface, part: relations.
// Included only through dats/nzQKDatSManager.h, which gives the parts in
// their order (each builds on the ones before it).
#pragma once

#ifndef QK_DATS_INTERFACE
#error "include dats/nzQKDatSManager.h"
#endif

namespace qk {

// ---------------------------------------------------------------------------
// Relations
// ---------------------------------------------------------------------------
// A parent-child link between two tables of one manager: nested (a
// reference column of the parent and the dtParentRowRef column of the
// child) or by key columns, optionally backed by a unique constraint of
// the parent and a foreign key of the child. Every setter validates and
// resets what it set on a violation (error 36).
class TQKDatSRelation : public TQKDatSNamedObject {
 public:
  TQKDatSRelation();
  ~TQKDatSRelation() override;
  std::string ClassName() const override { return "TQKDatSRelation"; }
  TQKDatSTable* ParentTable() const noexcept { return parentTable_; }
  TQKDatSTable* ChildTable() const noexcept { return childTable_; }
  const std::string& ParentColumnNames() const noexcept { return parentColumnNames_; }
  const std::string& ChildColumnNames() const noexcept { return childColumnNames_; }
  bool Nested() const noexcept { return nested_; }
  TQKDatSUniqueConstraint* ParentKeyConstraint() const noexcept { return parentKey_; }
  TQKDatSForeignKeyConstraint* ChildKeyConstraint() const noexcept { return childKey_; }
  void SetParentTable(TQKDatSTable* t);
  void SetChildTable(TQKDatSTable* t);
  void SetParentColumnNames(std::string_view s);
  void SetChildColumnNames(std::string_view s);
  void SetNested(bool v);
  void SetParentKeyConstraint(TQKDatSUniqueConstraint* c);
  void SetChildKeyConstraint(TQKDatSForeignKeyConstraint* c);
  // Resolved columns of each side.
  const TQKDatSColumnSublist& ParentColumns() const noexcept;
  const TQKDatSColumnSublist& ChildColumns() const noexcept;
  // Both tables, both column texts and both resolved lists are set.
  bool Complete() const noexcept;
  // The single column of a side (nullptr when it names none or several).
  TQKDatSColumn* ParentColumn() const;
  TQKDatSColumn* ChildColumn() const;
  // Forgets a table that goes away.
  void TableRemoved(TQKDatSTable* t) noexcept;
  // Forgets a constraint that goes away; clears a side whose column is
  // removed or renamed.
  void ConstraintRemoved(TQKDatSConstraintBase* c) noexcept;
  void ColumnChanged(TQKDatSColumn* c) noexcept;
  // Follows a column rename in the side's column text.
  void ColumnRenamed(TQKDatSColumn* c) noexcept;
  void Assign(const TQKDatSObject& source) override;
  bool IsEqual(const TQKDatSObject* other) const override;
  TQKDatSOwned<TQKDatSObject> Clone() const override;

 private:
  void Resolve() noexcept;
  void Validate();
  TQKDatSTable* parentTable_ = nullptr;
  TQKDatSTable* childTable_ = nullptr;
  std::string parentColumnNames_, childColumnNames_;
  bool nested_ = false;
  TQKDatSUniqueConstraint* parentKey_ = nullptr;
  TQKDatSForeignKeyConstraint* childKey_ = nullptr;
  std::unique_ptr<TQKDatSColumnSublist> parentCols_, childCols_;
};

class TQKDatSRelationList : public TQKDatSListOf<TQKDatSRelation, TQKDatSNamedList> {
 public:
  TQKDatSRelationList() noexcept : TQKDatSListOf(true) {}
  // Adds a nested relation from a parent's reference column to a child's
  // dtParentRowRef column.
  TQKDatSRelation* AddNested(std::string_view name, TQKDatSTable* parent, std::string_view parentColumn,
                             TQKDatSTable* child, std::string_view childColumn);
  // Adds a key relation (error 36 when invalid).
  TQKDatSRelation* AddKeyed(std::string_view name, TQKDatSTable* parent, std::string_view parentColumns,
                            TQKDatSTable* child, std::string_view childColumns);
  // Prefers a complete relation, else the first match.
  TQKDatSRelation* FindRelation(const TQKDatSTable* parent, const TQKDatSTable* child,
                                bool nestedOnly) const noexcept;
  TQKDatSRelation* FindNestedOfParent(const TQKDatSTable* parent, const TQKDatSColumn* column) const noexcept;
  TQKDatSRelation* FindNestedOfChild(const TQKDatSTable* child) const noexcept;
  std::vector<TQKDatSRelation*> ChildRelations(const TQKDatSTable* parent) const;
  std::vector<TQKDatSRelation*> ParentRelations(const TQKDatSTable* child) const;
  // Removes the relations in which the table is parent or child.
  void RemoveTable(TQKDatSTable* t);
  std::string ClassName() const override { return "TQKDatSRelationList"; }
};

}  // namespace qk
