// Storage interface, part: aggregates.
// Included only through dats/nzQKDatSManager.h, which gives the parts in
// their order (each builds on the ones before it).
#pragma once

#ifndef QK_DATS_INTERFACE
#error "include dats/nzQKDatSManager.h"
#endif

namespace qk {

// ---------------------------------------------------------------------------
// Aggregates
// ---------------------------------------------------------------------------
// The accumulators and the final value of one group; shared by its rows.
class TQKDatSAggregateValue {
 public:
  explicit TQKDatSAggregateValue(int accumulators) : acc(size_t(accumulators), TQKValue::Null()) {}
  void AddRef() noexcept { ++refs_; }
  void Release() noexcept {
    if (--refs_ == 0) delete this;
  }
  int RefCount() const noexcept { return refs_; }
  void Reset() noexcept {
    for (TQKValue& v : acc) v.SetNull();
    value.SetNull();
  }
  std::vector<TQKValue> acc;
  TQKValue value;

 private:
  // Only Release() frees a value: its users share it.
  ~TQKDatSAggregateValue() = default;
  int refs_ = 1;
};

class TQKDatSAggregateExpressionDS : public TQKDatSTableExpressionDS {
 public:
  explicit TQKDatSAggregateExpressionDS(TQKDatSAggregate* a);
  void GetSubAggregateValue(int index, TQKValue& value) const override;
  int RowNum() const override;

 private:
  TQKDatSAggregate* agg_;
};

class TQKDatSAggregate : public TQKDatSNamedObject {
 public:
  TQKDatSAggregate();
  std::string ClassName() const override { return "TQKDatSAggregate"; }
  const std::string& Expression() const noexcept { return expression_; }
  void SetExpression(std::string_view e);
  int GroupingLevel() const noexcept { return groupingLevel_; }
  void SetGroupingLevel(int level);
  bool Active() const noexcept { return active_; }
  void SetActive(bool v);
  bool InEffect() const noexcept { return inEffect_; }
  bool Prepared() const noexcept { return slot_ >= 0; }
  bool ValuesValid() const noexcept { return valid_; }
  TQKDatSView* View() const noexcept;
  TQKDatSRefCounter& RefCounter() noexcept;
  // The value of the group of view row `rowIndex`; unassigned while not
  // prepared (or out of range).
  TQKValue Value(int rowIndex) const;
  TQKDatSOwned<TQKDatSObject> Clone() const override;
  bool IsEqual(const TQKDatSObject* other) const override;

  // Maintenance (the view calls these through its aggregate list).
  void UpdateActivity();
  void Calculate();
  void RowInserted(int index);
  // `recalculate`: the row's values are not the ones accumulated (it
  // changed), so its group is computed again without it.
  void RowRemoving(int index, bool recalculate);
  void RowMoved(int newIndex, int oldIndex);
  // A changed row leaves (`how`: QK_DATS_ROWCHANGE_*): with its previous
  // values readable, SUM, COUNT and AVG take them out; MIN and MAX compute
  // the group again only when the extreme leaves.
  void RowRemoving(int index, bool recalculate, intptr_t how);
  // A changed row now at `newIndex` (it was at `oldIndex`, the list has
  // already moved it). With its previous values readable (or unchanged)
  // its old contribution is taken out of its old group and its new one
  // added to the group its sorted position gives; nothing is computed
  // when neither its group nor its arguments changed.
  void RowChanged(int newIndex, int oldIndex, intptr_t how);

 protected:
  void AfterRemoved(TQKDatSList* former) override;
  // Counted and listed: only Destroy() (its list, the last Release) frees it.
  ~TQKDatSAggregate() override;

 private:
  friend class TQKDatSAggregateExpressionDS;
  friend class TQKDatSAggregateList;
  struct TSub {
    TQKAggregateKind kind;
    int acc;
    int count;  // the non-null counter (AVG and SUM), -1 otherwise
  };
  void Prepare();
  void Unprepare() noexcept;
  bool SameGroup(int a, int b) const;
  void GroupRange(int index, int& first, int& last) const;
  void Accumulate(int rowIndex, TQKDatSAggregateValue* v);
  void Subtract(int rowIndex, TQKDatSAggregateValue* v);
  // The sub-aggregate arguments of view row `rowIndex` at `version`.
  void Arguments(int rowIndex, TQKDatSRowVersion version, std::vector<TQKValue>& out);
  // Takes `args` out of (add false) or adds them to `v`; false when a MIN or
  // MAX lost its extreme (the group must be computed again).
  bool Apply(TQKDatSAggregateValue* v, const std::vector<TQKValue>& args, bool add);
  // The rows [first, last] around `near` that hold `v`; false when none does.
  bool RowsHolding(TQKDatSAggregateValue* v, int near, int skip, int& first, int& last) const;
  // Any row but `skip` holding `v` (for Finish); -1 when none.
  int HolderNear(TQKDatSAggregateValue* v, int near, int skip) const;
  void Finish(int rowIndex, TQKDatSAggregateValue* v);
  void RecalculateGroup(int first, int last, int skip);
  TQKDatSRowListWithAggregates& List() const;

  std::string expression_;
  int groupingLevel_ = 0;
  bool active_ = false;
  bool inEffect_ = false;
  bool valid_ = false;
  bool hasMinMax_ = false;
  int slot_ = -1;
  int accCount_ = 0;
  std::vector<TSub> subs_;
  std::unique_ptr<TQKDatSAggregateExpressionDS> ds_;
  std::unique_ptr<IQKDatSEvaluator> evaluator_;
  std::unique_ptr<TQKDatSRefCounter> refCounter_;
  TQKDatSAggregateValue* current_ = nullptr;  // the group the data source reads
  int currentRow_ = -1;
  std::vector<TQKValue> oldArgs_, newArgs_;  // scratch of RowChanged
};

class TQKDatSAggregateList : public TQKDatSListOf<TQKDatSAggregate, TQKDatSNamedList> {
 public:
  TQKDatSAggregateList() noexcept : TQKDatSListOf(true) {}
  std::string ClassName() const override { return "TQKDatSAggregateList"; }
  TQKDatSView* View() const noexcept;
  // Creates an active aggregate.
  TQKDatSAggregate* Add(std::string_view name, std::string_view expression, int groupingLevel = 0);
  using TQKDatSListOf::Add;
  void RowInserted(int index);
  void RowRemoving(int index, bool recalculate);
  void RowMoved(int newIndex, int oldIndex);
  void RowRemoving(int index, bool recalculate, intptr_t how);
  void RowChanged(int newIndex, int oldIndex, intptr_t how);
  void RecalculateAll();
  void UpdateActivity();
};

}  // namespace qk
