// Storage interface, part: constraints.
// Included only through dats/nzQKDatSManager.h, which gives the parts in
// their order (each builds on the ones before it).
#pragma once

#ifndef QK_DATS_INTERFACE
#error "include dats/nzQKDatSManager.h"
#endif

namespace qk {

// ---------------------------------------------------------------------------
// Constraints
// ---------------------------------------------------------------------------
class TQKDatSUniqueConstraint : public TQKDatSConstraintBase {
 public:
  TQKDatSUniqueConstraint();
  ~TQKDatSUniqueConstraint() override;
  std::string ClassName() const override { return "TQKDatSUniqueConstraint"; }
  const std::string& ColumnNames() const noexcept { return columnNames_; }
  void SetColumnNames(std::string_view s);
  TQKSortOptions Options() const noexcept { return options_; }
  void SetOptions(TQKSortOptions o);
  // True only when the options include soPrimary.
  bool Primary() const noexcept { return options_.Has(soPrimary); }
  // Dereferences cols_ with no check, so a column sublist must be in place before this is called.
  const TQKDatSColumnSublist& Columns() const noexcept { return *cols_; }
  void Check(TQKDatSRow* row, TQKDatSCheckKind kind) override;
  // Raises the violation when `row`'s `version` values equal another row's
  // key (a reject checks the values it would restore).
  void CheckVersion(TQKDatSRow* row, TQKDatSRowVersion version);
  void Assign(const TQKDatSObject& source) override;
  bool IsEqual(const TQKDatSObject* other) const override;
  TQKDatSOwned<TQKDatSObject> Clone() const override;
  void HandleNotification(TQKDatSNotifyKind kind, TQKDatSObject* sender, TQKDatSObject* item,
                          intptr_t flag) override;

 protected:
  void ActivityChanged(bool active) override;

 private:
  friend class TQKDatSConstraintList;
  TQKDatSView* IndexView();
  std::string columnNames_;
  // Starts as soUnique alone, so a new constraint reports Primary() as false.
  TQKSortOptions options_{soUnique};
  // Owned by the constraint and freed with it; Columns() reads through it.
  std::unique_ptr<TQKDatSColumnSublist> cols_;
};

class TQKDatSCheckConstraint : public TQKDatSConstraintBase {
 public:
  TQKDatSCheckConstraint();
  ~TQKDatSCheckConstraint() override;
  std::string ClassName() const override { return "TQKDatSCheckConstraint"; }
  const std::string& Expression() const noexcept { return expression_; }
  void SetExpression(std::string_view e);
  void Check(TQKDatSRow* row, TQKDatSCheckKind kind) override;
  void Assign(const TQKDatSObject& source) override;
  bool IsEqual(const TQKDatSObject* other) const override;
  TQKDatSOwned<TQKDatSObject> Clone() const override;

 protected:
  void ActivityChanged(bool active) override;

 private:
  friend class TQKDatSConstraintList;
  std::string expression_;
  // Both are owned here and freed with the constraint. Members are destroyed in reverse order, so
  // evaluator_ goes before ds_; this matters if evaluator_ was compiled against ds_, since an
  // evaluator built by DatSCompile keeps a reference to its data source.
  std::unique_ptr<TQKDatSTableExpressionDS> ds_;
  std::unique_ptr<IQKDatSEvaluator> evaluator_;
};

// Used by DeleteRule and UpdateRule below; a new foreign key sets both to rlCascade.
enum class TQKDatSConstraintRule : uint8_t { rlCascade, rlRestrict, rlSetNull };
using enum TQKDatSConstraintRule;

class TQKDatSForeignKeyConstraint : public TQKDatSConstraintBase {
 public:
  TQKDatSForeignKeyConstraint();
  ~TQKDatSForeignKeyConstraint() override;
  std::string ClassName() const override { return "TQKDatSForeignKeyConstraint"; }
  const std::string& ColumnNames() const noexcept { return columnNames_; }
  void SetColumnNames(std::string_view s);
  // A plain pointer not held by any smart pointer here; TableRemoved is the hook for the case
  // where that table goes away.
  TQKDatSTable* RelatedTable() const override { return relatedTable_; }
  void SetRelatedTable(TQKDatSTable* t);
  const std::string& RelatedColumnNames() const noexcept { return relatedColumnNames_; }
  void SetRelatedColumnNames(std::string_view s);
  TQKDatSConstraintRule DeleteRule() const noexcept { return deleteRule_; }
  void SetDeleteRule(TQKDatSConstraintRule r) noexcept { deleteRule_ = r; }
  TQKDatSConstraintRule UpdateRule() const noexcept { return updateRule_; }
  void SetUpdateRule(TQKDatSConstraintRule r) noexcept { updateRule_ = r; }
  bool CascadeAcceptReject() const noexcept { return cascadeAcceptReject_; }
  void SetCascadeAcceptReject(bool v) noexcept { cascadeAcceptReject_ = v; }
  const std::string& ChildRowsMessage() const noexcept { return childRowsMessage_; }
  // Copies the view into an owned string, so the caller's buffer need not outlive the call.
  void SetChildRowsMessage(std::string_view m) { childRowsMessage_ = std::string(m); }
  bool SkipNullKeys() const noexcept { return skipNullKeys_; }
  void SetSkipNullKeys(bool v) noexcept { skipNullKeys_ = v; }
  // Like Columns() of the unique constraint, both accessors dereference their pointers unchecked
  // and need the sublists set first.
  const TQKDatSColumnSublist& Columns() const noexcept { return *cols_; }
  const TQKDatSColumnSublist& RelatedColumns() const noexcept { return *relCols_; }

  void Check(TQKDatSRow* row, TQKDatSCheckKind kind) override;
  bool AcceptsRow(TQKDatSRow* row) override;
  void Assign(const TQKDatSObject& source) override;
  bool IsEqual(const TQKDatSObject* other) const override;
  TQKDatSOwned<TQKDatSObject> Clone() const override;
  void HandleNotification(TQKDatSNotifyKind kind, TQKDatSObject* sender, TQKDatSObject* item,
                          intptr_t flag) override;
  // The related table goes away.
  void TableRemoved(TQKDatSTable* t) noexcept;

 protected:
  void ActivityChanged(bool active) override;

 private:
  friend class TQKDatSConstraintList;
  TQKDatSView* ChildView();
  TQKDatSView* ParentView();
  void CheckParentRow(TQKDatSRow* row, TQKDatSCheckKind kind);
  void CheckChildRow(TQKDatSRow* row);
  std::vector<TQKDatSRow*> FindChildren(TQKDatSRow* parent, TQKDatSRowVersion version);
  // Const and given the sublist and version as arguments, so it can test a key on either side in
  // any version without changing the constraint.
  bool KeyHasNull(TQKDatSRow* row, const TQKDatSColumnSublist& cols, TQKDatSRowVersion v) const;
  // Declared [[noreturn]]: every path out of it throws or ends the program, so callers need no
  // code after the call.
  [[noreturn]] void RaiseChildRows() const;

  std::string columnNames_, relatedColumnNames_, pendingTableName_, childRowsMessage_;
  TQKDatSTable* relatedTable_ = nullptr;
  // A new foreign key cascades deletes and updates, cascades accept and reject, and does not skip
  // keys holding a NULL.
  TQKDatSConstraintRule deleteRule_ = rlCascade;
  TQKDatSConstraintRule updateRule_ = rlCascade;
  bool cascadeAcceptReject_ = true;
  bool skipNullKeys_ = false;
  std::unique_ptr<TQKDatSColumnSublist> cols_, relCols_;
  // Holds raw row pointers and owns none of the rows.
  std::vector<TQKDatSRow*> inProcess_;
};

}  // namespace qk
