// Storage interface, part: the view and constraint hooks a table keeps.
// Included only through dats/nzQKDatSManager.h, which gives the parts in
// their order (each builds on the ones before it).
#pragma once

#ifndef QK_DATS_INTERFACE
#error "include dats/nzQKDatSManager.h"
#endif

namespace qk {

// ---------------------------------------------------------------------------
// Views and constraints: the hooks the table keeps for them
// ---------------------------------------------------------------------------
// Base of the objects in a table's view list. The table hands every
// notification that passes it to the views (HandleNotification); loads
// suspend them and rebuild them at the end.
class TQKDatSViewBase : public TQKDatSNamedObject {
 public:
  std::string ClassName() const override { return "TQKDatSViewBase"; }
  virtual void Invalidate() {}
  virtual void Rebuild() {}
  virtual bool Usable() const { return false; }
  // False while the row list must be rebuilt.
  virtual bool Valid() const { return false; }
  // Called when the view list is enabled or disabled (loads).
  virtual void ListEnabledChanged(bool /*enabled*/) {}
  // True when what the view holds besides its rows depends on the table's
  // definition alone: a load then only empties its row list and rebuilds it
  // at the end, its mechanisms stay in effect.
  virtual bool KeepsAcrossLoad() const { return false; }
  // The table dropped every row while its notifications were held and its
  // views stayed enabled (a clear of a table whose usable views are all
  // kept across loads): the view ends as a disable and enable around the
  // clear would leave it, without a rebuild.
  virtual void TableCleared() { Invalidate(); }
  // The table's columns, case rule or locale changed: whatever the view
  // resolved against them is resolved again and the rows rebuilt.
  virtual void ReapplyMechanisms() { Rebuild(); }
};

class TQKDatSViewList : public TQKDatSListOf<TQKDatSViewBase, TQKDatSNamedList> {
 public:
  TQKDatSViewList() noexcept : TQKDatSListOf(true) {}
  bool Enabled() const noexcept { return disabled_ == 0; }
  void Disable();
  // Re-enables; when enabled, every view is told and rebuilt. Errors of the
  // rebuild are swallowed when `swallowErrors` (end of a load).
  void Enable(bool swallowErrors = false);
  void RebuildAll();
  // ReapplyMechanisms on every usable view; the first error propagates
  // after all were tried.
  void ReapplyAll();
  // The first valid, usable view of the table's own rows whose only
  // mechanism is a sort (a row-state filter with the default states aside)
  // matching `columns` under `options` / `excluded` (see
  // IQKDataMechSort::Matches: the text A matches a sort on A;B, not on
  // AB;C); nullptr when none.
  TQKDatSView* FindSortedView(std::string_view columns, TQKSortOptions options = {},
                              TQKSortOptions excluded = {}) const;
  std::string ClassName() const override { return "TQKDatSViewList"; }

 private:
  int disabled_ = 0;
};

// Base of the objects in a table's constraint list. A constraint is active
// while its own Enforce, its list's Enforce and the manager's
// EnforceConstraints are all on; only active constraints take part in row
// checks.
class TQKDatSConstraintBase : public TQKDatSNamedObject {
 public:
  std::string ClassName() const override { return "TQKDatSConstraintBase"; }
  bool Enforce() const noexcept { return enforce_; }
  // Re-evaluates the activity; an error while becoming active switches
  // Enforce off again and propagates.
  virtual void SetEnforce(bool v);
  bool Active() const noexcept { return active_; }
  bool ColumnLevel() const noexcept { return columnLevel_; }
  void SetColumnLevel(bool v) noexcept { columnLevel_ = v; }
  // Replaces the default text of the violation error when set.
  const std::string& Message() const noexcept { return message_; }
  void SetMessage(std::string_view m) { message_ = std::string(m); }
  // Checks a row (raises on violation).
  virtual void Check(TQKDatSRow* row, TQKDatSCheckKind kind) = 0;
  virtual bool AcceptsRow(TQKDatSRow* /*row*/) { return true; }
  // For foreign keys: the parent table; nullptr for other constraints.
  virtual TQKDatSTable* RelatedTable() const { return nullptr; }
  // Recomputes the activity (see the class comment).
  void UpdateActivity();
  // The table of the list that owns the constraint.
  TQKDatSTable* Table() const noexcept;
  void Assign(const TQKDatSObject& source) override;
  bool IsEqual(const TQKDatSObject* other) const override;

 protected:
  // Prepares (active) or releases (inactive) what the checks need.
  virtual void ActivityChanged(bool /*active*/) {}
  void AfterAdded(TQKDatSList* list) override;
  void BeforeRemoved(TQKDatSList* list) override;
  void AfterRemoved(TQKDatSList* former) override;
  // Switches Enforce off after a definition change (the owner switches it
  // on again).
  void Invalidate();
  friend class TQKDatSConstraintList;
  bool enforce_ = true;
  bool active_ = false;
  bool columnLevel_ = false;
  std::string message_;
};

class TQKDatSUniqueConstraint;
class TQKDatSCheckConstraint;
class TQKDatSForeignKeyConstraint;

class TQKDatSConstraintList : public TQKDatSListOf<TQKDatSConstraintBase, TQKDatSNamedList> {
 public:
  TQKDatSConstraintList() noexcept : TQKDatSListOf(true) {}
  bool Enforce() const noexcept { return enforce_; }
  // Re-evaluates every constraint's activity; the first error propagates
  // after all were tried.
  virtual void SetEnforce(bool v);
  // Runs every active constraint whose column level matches.
  void CheckRow(TQKDatSRow* row, TQKDatSCheckKind kind, bool columnLevel);
  bool HasColumnLevel() const noexcept;
  // Hook of the column option coUnique (a unique constraint per column).
  virtual void UniqueColumnChanged(TQKDatSColumn* column, bool unique);
  void UpdateActivity();
  TQKDatSTable* Table() const noexcept;

  // Constraints created here are enabled at once.
  TQKDatSUniqueConstraint* AddUK(std::string_view name, std::string_view columns, bool primary = false);
  TQKDatSUniqueConstraint* AddUK(std::string_view name, TQKDatSColumn* column, bool primary = false);
  TQKDatSCheckConstraint* AddCheck(std::string_view name, std::string_view expression,
                                   bool columnLevel = false, std::string_view message = {});
  TQKDatSForeignKeyConstraint* AddFK(std::string_view name, TQKDatSTable* parent,
                                     std::string_view parentColumns, std::string_view childColumns);
  // Takes a constraint made by the caller over, adds it and enables it (its
  // Enforce on); when the insert or the enabling fails it is freed. Returns
  // it for the caller to keep using.
  template <typename T, typename D>
  T* AddConstraint(std::unique_ptr<T, D> constraint) {
    return static_cast<T*>(AddOwned(TQKDatSOwned<TQKDatSConstraintBase>(std::move(constraint))));
  }
  // The unique constraint whose ColumnNames equal `columns` (no case).
  TQKDatSUniqueConstraint* FindUnique(std::string_view columns) const noexcept;
  void Assign(const TQKDatSObject& source) override;
  bool IsEqual(const TQKDatSObject* other) const override;
  std::string ClassName() const override { return "TQKDatSConstraintList"; }

 private:
  template <typename T>
  T* AddEnabled(TQKDatSOwned<T> owned);
  TQKDatSConstraintBase* AddOwned(TQKDatSOwned<TQKDatSConstraintBase> constraint);
  bool enforce_ = true;
};

}  // namespace qk
