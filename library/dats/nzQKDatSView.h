// Storage interface, part: views: sort options, mechanisms and ordered, filtered row lists.
// Included only through dats/nzQKDatSManager.h, which gives the parts in
// their order (each builds on the ones before it).
#pragma once

#ifndef QK_DATS_INTERFACE
#error "include dats/nzQKDatSManager.h"
#endif

namespace qk {

// ---------------------------------------------------------------------------
// Views: sort options, mechanisms and the ordered, filtered row lists
// ---------------------------------------------------------------------------

// Search flags of the sort interface and of TQKDatSView::Search.
enum class TQKDatSSearchFlag : uint8_t {
  sfPartial,    // compare strings as prefixes of the key
  sfInsertPos,  // not found: the index is the insertion position
  sfNoCase,     // letters compare without case
  sfLast,       // the last equal row (else the first)
  sfSkipSelf    // step over the key row itself
};
using enum TQKDatSSearchFlag;
using TQKDatSSearchFlags = TQKSet<TQKDatSSearchFlag, uint8_t>;

// Every row that is attached and not deleted.
inline constexpr TQKDatSRowStates QK_DATS_DEFAULT_ROW_STATES{
    rsInitializing, rsInserted, rsModified, rsUnchanged, rsEditing, rsCalculating, rsChecking};

// Creator tags of the storage's own views.
inline constexpr uint8_t QK_DATS_TAG_DEFAULT_VIEW = 4;
inline constexpr uint8_t QK_DATS_TAG_SELECT_VIEW = 7;

class TQKDatSRowListWithAggregates;

// Read-only random access to an ordered run of rows: a plain vector or a
// view's row list (searches run over either).
class TQKDatSRowSpan {
 public:
  TQKDatSRowSpan(const std::vector<TQKDatSRow*>& v) noexcept : vec_(&v) {}  // NOLINT(implicit)
  TQKDatSRowSpan(const TQKDatSRowListWithAggregates& l) noexcept : list_(&l) {}  // NOLINT(implicit)
  inline int Count() const noexcept;
  inline TQKDatSRow* operator[](int i) const noexcept;
  // The span's row blocks (a vector is one block; an empty span has none):
  // a search narrows to a block by the blocks' first rows, then searches
  // inside it, without a descent of the block index per probe.
  inline size_t BlockCount() const noexcept;
  // Block b's rows (`size` of them) and the index of its first row.
  inline TQKDatSRow* const* BlockRows(size_t b, int& size) const noexcept;
  inline int BlockStart(size_t b) const noexcept;

 private:
  TQKDatSRow* ListRow(int i) const noexcept;
  const std::vector<TQKDatSRow*>* vec_ = nullptr;
  const TQKDatSRowListWithAggregates* list_ = nullptr;
  // The block of the list row read last (a search's probes close in on one
  // block); a span is a short-lived local, so the cache is not shared.
  mutable TQKDatSRow* const* blockRows_ = nullptr;
  mutable int blockLo_ = 0, blockHi_ = 0;
};

// What a sort orders its rows by.
enum class TQKDatSSortKind : uint8_t {
  skColumns,     // the values of its columns
  skExpression,  // the value of its expression
  skRowID        // RowID (no columns, or "#")
};
using enum TQKDatSSortKind;

// The sort interface of a sort mechanism.
class IQKDataMechSort {
 public:
  virtual ~IQKDataMechSort() = default;
  virtual TQKSortOptions SortOptions() const = 0;
  virtual const TQKDatSColumnSublist& ColumnsList() const = 0;
  virtual const TQKDatSColumnSublist& NoCaseColumnsList() const = 0;
  virtual const TQKDatSColumnSublist& DescColumnsList() const = 0;
  virtual TQKDatSSortKind SortKind() const = 0;
  // Sorts a row list (rvDefault values). With soUnique / soPrimary two equal
  // neighbours raise error 15 naming `owner`.
  virtual void SortList(std::vector<TQKDatSRow*>& rows, const std::string& owner) = 0;
  virtual bool Matches(std::string_view columns, TQKSortOptions options, TQKSortOptions excluded) const = 0;
  // Compares two rows (rvDefault) with extra comparison flags on the first
  // `count` sort columns (-1 all).
  virtual int CompareRows(TQKDatSRow* a, TQKDatSRow* b, TQKDatSCompareFlags flags, int count) = 0;
  virtual int CompareRows(TQKDatSRow* a, TQKDatSRow* b) = 0;
  // Binary search of `key` (its `version` values; `keyColumns` when the key
  // row's columns differ from the sort's) in `rows` ordered by this sort.
  // Returns the found flag; `index` as the search flags say.
  virtual bool Search(TQKDatSRowSpan rows, TQKDatSRow* key,
                      const TQKDatSColumnSublist* keyColumns, TQKDatSRowVersion version,
                      TQKDatSSearchFlags flags, int count, int& index) = 0;
  // Compares row `a` (version va) with row `b` (version vb, its columns
  // `bColumns` or the sort's) on the first `count` sort columns (-1 all).
  virtual int CompareKeyed(TQKDatSRow* a, TQKDatSRowVersion va, TQKDatSRow* b, TQKDatSRowVersion vb,
                           const TQKDatSColumnSublist* bColumns, TQKDatSCompareFlags flags, int count) = 0;
};

class TQKDatSAggregateValue;
class TQKDatSAggregate;
class TQKDatSAggregateList;

// A view's rows with, once an aggregate was prepared on the view, one array
// of group-value references per row (slot s of row i). The rows are kept in
// blocks of at most kBlockMax rows, indexed by a Fenwick tree of the block
// sizes: inserting, removing or moving one row shifts within one block and
// updates O(log blocks) counters instead of shifting the whole list, and
// reaching row i is one descent of the tree. Splitting a full block or
// dropping an empty one re-indexes the blocks (amortised over the rows
// that filled or emptied it).
class TQKDatSRowListWithAggregates {
 public:
  TQKDatSRowListWithAggregates() = default;
  ~TQKDatSRowListWithAggregates();
  TQKDatSRowListWithAggregates(const TQKDatSRowListWithAggregates&) = delete;
  TQKDatSRowListWithAggregates& operator=(const TQKDatSRowListWithAggregates&) = delete;

  int Count() const noexcept { return count_; }
  TQKDatSRow* operator[](int i) const noexcept {
    int start;
    size_t b = Locate(i, start);
    return blocks_[b].rows[size_t(i - start)];
  }
  TQKDatSRow* Items(int i) const noexcept { return (*this)[i]; }
  TQKDatSRow* Last() const noexcept { return count_ > 0 ? blocks_.back().rows.back() : nullptr; }
  // A copy of the rows in order.
  std::vector<TQKDatSRow*> ToVector() const;
  int IndexOf(const TQKDatSRow* row) const noexcept;

  // Slot values (nullptr when none).
  TQKDatSAggregateValue* Value(int row, int slot) const noexcept {
    if (stride_ <= slot) return nullptr;
    int start;
    size_t b = Locate(row, start);
    return blocks_[b].slots[size_t(row - start) * size_t(stride_) + size_t(slot)];
  }
  void SetValue(int row, int slot, TQKDatSAggregateValue* v) noexcept;  // takes a reference
  // Takes the first free of the 64 slots (error 30 when none) and empties it.
  int TakeSlot();
  void FreeSlot(int slot) noexcept;
  void ClearSlot(int slot) noexcept;
  int Stride() const noexcept { return stride_; }
  // Block sizes within 1..kBlockMax (no empty block unless the list is),
  // the Fenwick index equal to the prefix sums of the block sizes, the
  // count their total, one slot array of Stride() entries per row, no slot
  // in use beyond the stride, no null row.
  std::string CheckInvariants() const;

  static constexpr size_t kBlockMax = 512;

 private:
  friend struct TQKDatSInvariantProbe;
  friend class TQKDatSView;
  friend class TQKDatSRowSpan;
  friend class TQKDatSViewCursor;
  struct TBlock {
    std::vector<TQKDatSRow*> rows;
    std::vector<TQKDatSAggregateValue*> slots;  // rows.size() * stride_
  };
  // The block holding row i (0 <= i < Count()) and its first row index.
  size_t Locate(int i, int& start) const noexcept {
    const size_t nb = blocks_.size();
    if (nb == 1) {
      start = 0;
      return 0;
    }
    size_t pos = 0;
    int rem = i;
    for (size_t step = std::bit_floor(nb); step; step >>= 1)
      if (pos + step <= nb && tree_[pos + step] <= rem) {
        pos += step;
        rem -= tree_[pos];
      }
    start = i - rem;
    return pos;
  }
  // Adds `delta` to the size of block b in the tree.
  void AddToBlock(size_t b, int delta) noexcept {
    for (size_t k = b + 1; k < tree_.size(); k += k & (~k + 1)) tree_[k] += delta;
  }
  // Builds the tree again from the block sizes (its capacity reserved).
  void Reindex() noexcept;
  // Inserts a row with its slot values (references taken over).
  void InsertRaw(int index, TQKDatSRow* row, TQKDatSAggregateValue* const* slots);
  // Takes row `index` out; its slot values go to `slots` (references kept).
  TQKDatSRow* TakeOut(int index, TQKDatSAggregateValue** slots) noexcept;
  void Insert(int index, TQKDatSRow* row);
  void Erase(int index) noexcept;
  void Move(int from, int to);
  void Clear() noexcept;
  void Assign(std::vector<TQKDatSRow*>&& rows);
  std::vector<TBlock> blocks_;
  std::vector<int> tree_;  // Fenwick tree of block sizes, 1-based
  int count_ = 0;
  int stride_ = 0;
  uint64_t used_ = 0;
  // Changes with every change of the rows' order or blocks (cursors
  // placed before it reposition themselves).
  uint64_t stamp_ = 1;
};

// A sequential cursor over a view's rows, forward and backward: it walks
// the row blocks in order, so Next and Prior are a pointer step (O(1)
// amortised) rather than a descent of the block index, and it fetches the
// rows and their values a few places ahead into the cache while it walks.
// It stays valid while the list is unchanged; after a change (an edit
// moves rows between blocks and may free a block) it repositions itself by
// index on its next use: Row() reads the row now at Index(), Next() and
// Prior() step from that index. Seek(i) to the next or previous index steps, elsewhere it
// descends the index once. Not thread-safe, as the storage is not; the
// list must outlive the cursor.
//   for (TQKDatSViewCursor c(view->Rows()); c.Valid(); c.Next()) use(c.Row());
//   for (TQKDatSViewCursor c(view->Rows(), view->Rows().Count() - 1); c.Valid(); c.Prior()) ...
class TQKDatSViewCursor {
 public:
  explicit TQKDatSViewCursor(const TQKDatSRowListWithAggregates& rows, int start = 0) noexcept
      : list_(&rows) {
    Place(start);
  }
  // On a row (Index() within 0..Count()-1 of the list as it is now).
  bool Valid() noexcept {
    if (stamp_ != list_->stamp_) [[unlikely]] Place(index_);
    return cur_ != nullptr;
  }
  // The row at Index(); nullptr off the ends.
  TQKDatSRow* Row() noexcept {
    if (stamp_ != list_->stamp_) [[unlikely]] Place(index_);
    return cur_ ? *cur_ : nullptr;
  }
  TQKDatSRow* operator*() noexcept { return Row(); }
  // The position: -1 before the first row, Count() after the last.
  int Index() const noexcept { return index_; }
  // True when the list changed since the cursor last placed itself.
  bool Stale() const noexcept { return stamp_ != list_->stamp_; }
  void Next() noexcept {
    if (stamp_ != list_->stamp_ || !cur_) [[unlikely]] {
      Place(index_ + 1);
      return;
    }
    ++index_;
    if (++cur_ == end_) [[unlikely]] {
      NextBlock();
      return;
    }
    if (end_ - cur_ > 2 * kAhead) __builtin_prefetch(cur_[2 * kAhead]);
    if (end_ - cur_ > kAhead) Fetch(cur_[kAhead]);
  }
  void Prior() noexcept {
    if (stamp_ != list_->stamp_ || !cur_) [[unlikely]] {
      Place(index_ - 1);
      return;
    }
    --index_;
    if (cur_ == begin_) [[unlikely]] {
      PriorBlock();
      return;
    }
    --cur_;
    if (cur_ - begin_ >= 2 * kAhead) __builtin_prefetch(cur_[-2 * kAhead]);
    if (cur_ - begin_ >= kAhead) Fetch(cur_[-kAhead]);
  }
  // To row i (-1 and Count() are the places off the ends).
  void Seek(int i) noexcept {
    if (stamp_ == list_->stamp_ && cur_) {
      if (i == index_) return;
      if (i == index_ + 1) return Next();
      if (i == index_ - 1) return Prior();
    }
    Place(i);
  }

 private:
  // How many rows ahead the walk fetches a row's values into the cache
  // (the row object itself twice as far ahead, so that its buffer pointer
  // is at hand by then).
  static constexpr ptrdiff_t kAhead = 8;
  static void Fetch(const TQKDatSRow* r) noexcept {
    if (const uint8_t* b = r->PlainBuffer()) __builtin_prefetch(b);
  }
  void Place(int i) noexcept;
  void NextBlock() noexcept;
  void PriorBlock() noexcept;
  const TQKDatSRowListWithAggregates* list_;
  uint64_t stamp_ = 0;
  size_t block_ = 0;
  TQKDatSRow* const* cur_ = nullptr;  // nullptr off the ends
  TQKDatSRow* const* begin_ = nullptr;
  TQKDatSRow* const* end_ = nullptr;
  int index_ = 0;
};

inline int TQKDatSRowSpan::Count() const noexcept { return vec_ ? int(vec_->size()) : list_->Count(); }
inline size_t TQKDatSRowSpan::BlockCount() const noexcept {
  if (vec_) return vec_->empty() ? 0 : 1;
  return list_->count_ > 0 ? list_->blocks_.size() : 0;
}
inline TQKDatSRow* const* TQKDatSRowSpan::BlockRows(size_t b, int& size) const noexcept {
  if (vec_) {
    size = int(vec_->size());
    return vec_->data();
  }
  const auto& blk = list_->blocks_[b];
  size = int(blk.rows.size());
  return blk.rows.data();
}
inline int TQKDatSRowSpan::BlockStart(size_t b) const noexcept {
  if (vec_) return 0;
  int start = 0;
  for (size_t k = b; k > 0; k -= k & (~k + 1)) start += list_->tree_[k];
  return start;
}
inline TQKDatSRow* TQKDatSRowSpan::operator[](int i) const noexcept {
  if (vec_) return (*vec_)[size_t(i)];
  if (i >= blockLo_ && i < blockHi_) return blockRows_[i - blockLo_];
  return ListRow(i);
}

// Roles of a mechanism: it accepts rows, orders them, or supplies the list
// the view starts from.
enum class TQKDatSMechRole : uint8_t { mrFilter, mrSort, mrSource };
using enum TQKDatSMechRole;
using TQKDatSMechRoles = TQKSet<TQKDatSMechRole, uint8_t>;

class TQKDatSMechBase : public TQKDatSObject {
 public:
  std::string ClassName() const override { return "TQKDatSMechBase"; }
  TQKDatSView* View() const noexcept;
  bool Active() const noexcept { return active_; }
  void SetActive(bool v);
  bool EffectiveActive() const noexcept { return effective_; }
  // A navigation-only mechanism does not restrict the rows; FindNext uses it.
  bool NavigationOnly() const noexcept { return navigationOnly_; }
  void SetNavigationOnly(bool v);
  TQKDatSMechRoles Roles() const noexcept { return roles_; }
  // Requested and the owning view usable.
  virtual bool IsUsable() const;
  // Source mechanisms replace the list the view starts from.
  virtual const std::vector<TQKDatSRow*>* SourceList() { return nullptr; }
  // Filters may narrow the index range [lo, hi) of the source list.
  virtual void NarrowRange(const std::vector<TQKDatSRow*>& /*src*/, int& /*lo*/, int& /*hi*/) {}
  virtual bool AcceptRow(TQKDatSRow* /*row*/) { return true; }
  // True when what the mechanism prepares on activation depends on its
  // definition and the table's columns only, never on the rows or on other
  // objects of the table: it may stay in effect while the table loads.
  virtual bool KeepsAcrossLoad() const noexcept { return false; }
  // Re-evaluates the effective activity (the view calls it).
  void UpdateActivity();

 protected:
  explicit TQKDatSMechBase(TQKDatSMechRoles roles) noexcept : roles_(roles) {}
  // Called when the effective activity changes; the base announces
  // nkMechanismChanged to the view.
  virtual void ApplyActivation(bool active);
  // Setters: a changed definition deactivates the mechanism.
  void DefinitionChanged();
  friend class TQKDatSView;
  bool active_ = false;
  bool effective_ = false;
  bool navigationOnly_ = false;
  TQKDatSMechRoles roles_;
};

class TQKDatSViewMechList : public TQKDatSListOf<TQKDatSMechBase> {
 public:
  TQKDatSViewMechList() noexcept : TQKDatSListOf(true) {}
  std::string ClassName() const override { return "TQKDatSViewMechList"; }
};

class TQKDatSMechRowState : public TQKDatSMechBase {
 public:
  explicit TQKDatSMechRowState(TQKDatSRowStates states = QK_DATS_DEFAULT_ROW_STATES) noexcept
      : TQKDatSMechBase({mrFilter}), states_(states) {}
  std::string ClassName() const override { return "TQKDatSMechRowState"; }
  TQKDatSRowStates RowStates() const noexcept { return states_; }
  void SetRowStates(TQKDatSRowStates s);
  bool AcceptRow(TQKDatSRow* row) override;
  bool KeepsAcrossLoad() const noexcept override { return true; }
  TQKDatSOwned<TQKDatSObject> Clone() const override;
  bool IsEqual(const TQKDatSObject* other) const override;

 private:
  TQKDatSRowStates states_;
};

// Callback of a filter: (filter, row, flag) -> accept.
class TQKDatSMechFilter;
using TQKDatSFilterCallback = std::function<bool(TQKDatSMechFilter* filter, TQKDatSRow* row, int flag)>;

class TQKDatSMechFilter : public TQKDatSMechBase {
 public:
  TQKDatSMechFilter() noexcept : TQKDatSMechBase({mrFilter}) {}
  ~TQKDatSMechFilter() override;
  std::string ClassName() const override { return "TQKDatSMechFilter"; }
  const std::string& Expression() const noexcept { return expression_; }
  void SetExpression(std::string_view e);
  TQKExpressionOptions Options() const noexcept { return options_; }
  void SetOptions(TQKExpressionOptions o);
  const TQKDatSFilterCallback& Callback() const noexcept { return callback_; }
  void SetCallback(TQKDatSFilterCallback cb);
  bool AcceptRow(TQKDatSRow* row) override;
  bool KeepsAcrossLoad() const noexcept override { return true; }
  TQKDatSOwned<TQKDatSObject> Clone() const override;
  bool IsEqual(const TQKDatSObject* other) const override;

 protected:
  void ApplyActivation(bool active) override;

 private:
  friend class TQKDatSView;
  std::string expression_;
  TQKExpressionOptions options_;
  TQKDatSFilterCallback callback_;
  std::unique_ptr<TQKDatSTableExpressionDS> ds_;
  std::unique_ptr<IQKDatSEvaluator> evaluator_;
  // The evaluator's condition over row buffers (owned by it), read straight
  // from each row's buffer of the source's version; nullptr: evaluate.
  const TQKExprRowFilter* rowFilter_ = nullptr;
  TQKDatSRowVersion rowVersion_ = rvDefault;
};

class TQKDatSMechSort : public TQKDatSMechBase, public IQKDataMechSort {
 public:
  TQKDatSMechSort();
  ~TQKDatSMechSort() override;
  std::string ClassName() const override { return "TQKDatSMechSort"; }
  const std::string& Columns() const noexcept { return columns_; }
  void SetColumns(std::string_view c);  // clears Expression
  const std::string& DescColumns() const noexcept { return descColumns_; }
  void SetDescColumns(std::string_view c);
  const std::string& NoCaseColumns() const noexcept { return noCaseColumns_; }
  void SetNoCaseColumns(std::string_view c);
  const std::string& Expression() const noexcept { return expression_; }
  void SetExpression(std::string_view e);  // clears the column texts
  void SetSortOptions(TQKSortOptions o);
  TQKDatSUniqueConstraint* OwnConstraint() const noexcept { return ownConstraint_; }
  // A unique sort's own constraint is made again at each activation (and
  // may fail on the rows loaded): such a sort does not keep.
  bool KeepsAcrossLoad() const noexcept override { return ownConstraint_ == nullptr; }

  // IQKDataMechSort
  TQKSortOptions SortOptions() const override { return effOptions_; }
  const TQKDatSColumnSublist& ColumnsList() const override;
  const TQKDatSColumnSublist& NoCaseColumnsList() const override;
  const TQKDatSColumnSublist& DescColumnsList() const override;
  TQKDatSSortKind SortKind() const override;
  void SortList(std::vector<TQKDatSRow*>& rows, const std::string& owner) override;
  bool Matches(std::string_view columns, TQKSortOptions options, TQKSortOptions excluded) const override;
  int CompareRows(TQKDatSRow* a, TQKDatSRow* b, TQKDatSCompareFlags flags, int count) override;
  int CompareRows(TQKDatSRow* a, TQKDatSRow* b) override;
  bool Search(TQKDatSRowSpan rows, TQKDatSRow* key, const TQKDatSColumnSublist* keyColumns,
              TQKDatSRowVersion version, TQKDatSSearchFlags flags, int count, int& index) override;

  TQKDatSOwned<TQKDatSObject> Clone() const override;
  bool IsEqual(const TQKDatSObject* other) const override;

  int CompareKeyed(TQKDatSRow* a, TQKDatSRowVersion va, TQKDatSRow* b, TQKDatSRowVersion vb,
                   const TQKDatSColumnSublist* bColumns, TQKDatSCompareFlags flags, int count) override;
  // The reference search: a binary search probing through CompareKeyed
  // row by row. Search gives the same answers faster (the tests hold the
  // two together); expression and RowID sorts use this one.
  bool SearchGeneric(TQKDatSRowSpan rows, TQKDatSRow* key, const TQKDatSColumnSublist* keyColumns,
                     TQKDatSRowVersion version, TQKDatSSearchFlags flags, int count, int& index);

 protected:
  void ApplyActivation(bool active) override;

 private:
  friend class TQKDatSView;
  struct TPlanItem {
    int column;  // index in the sort table
    TQKDatSCompareFlags flags;
    // Fixed-width keys compare inline (0: through CompareColumn).
    uint8_t fast = 0;
    // Text and byte keys of the typed search (0: through CompareColumn).
    uint8_t text = 0;
  };
  // The typed search of a column sort (its key read once, a comparator
  // per key column chosen from the plan, a two-level binary search over
  // the blocks); false in `handled` when it does not apply.
  bool SearchTyped(TQKDatSRowSpan rows, TQKDatSRow* key, const TQKDatSColumnSublist* keyColumns,
                   TQKDatSRowVersion version, TQKDatSSearchFlags flags, int count, int& index, bool& handled);
  void Release() noexcept;
  void SortByKeys(std::vector<TQKDatSRow*>& rows);
  TQKValue ExprValue(TQKDatSRow* row, TQKDatSRowVersion v);
  int CompareExprValues(const TQKValue& a, const TQKValue& b, TQKDatSCompareFlags flags) const;
  std::string columns_, descColumns_, noCaseColumns_, expression_;
  TQKSortOptions options_{};
  TQKSortOptions effOptions_{};
  bool optionsSet_ = false;
  std::unique_ptr<TQKDatSColumnSublist> cols_, desc_, noCase_;
  std::vector<TPlanItem> plan_;
  TQKDatSCompareFlags baseFlags_;
  TQKDatSSortKind kind_ = skColumns;  // SortKind() fixed at activation
  std::unique_ptr<TQKDatSTableExpressionDS> ds_;
  std::unique_ptr<IQKDatSEvaluator> evaluator_;
  // The evaluator's condition over row buffers (owned by it), read straight
  // from each row's buffer of the source's version; nullptr: evaluate.
  const TQKExprRowFilter* rowFilter_ = nullptr;
  TQKDatSRowVersion rowVersion_ = rvDefault;
  TQKDatSUniqueConstraint* ownConstraint_ = nullptr;
  TQKDatSTable* table_ = nullptr;  // the view's table while effective
};

// A key range over the view's current sort: rows between a start and an
// end key row (either optional, either exclusive).
class TQKDatSMechRange : public TQKDatSMechBase {
 public:
  TQKDatSMechRange() noexcept : TQKDatSMechBase({mrFilter}) {}
  std::string ClassName() const override { return "TQKDatSMechRange"; }
  // The key rows are not owned; they must outlive the mechanism's use.
  void SetBounds(TQKDatSRow* start, TQKDatSRow* end, bool startExclusive = false, bool endExclusive = false,
                 int startCount = -1, int endCount = -1);
  TQKDatSRow* StartRow() const noexcept { return start_; }
  TQKDatSRow* EndRow() const noexcept { return end_; }
  // No bounds: false (nothing narrows).
  virtual bool AcceptAll() const { return false; }
  void NarrowRange(const std::vector<TQKDatSRow*>& src, int& lo, int& hi) override;
  bool AcceptRow(TQKDatSRow* row) override;

 private:
  IQKDataMechSort* Sort() const;
  TQKDatSRow* start_ = nullptr;
  TQKDatSRow* end_ = nullptr;
  bool startExcl_ = false, endExcl_ = false;
  int startCount_ = -1, endCount_ = -1;
};

// The nested rows of one parent row (its reference column).
class TQKDatSMechChilds : public TQKDatSMechBase {
 public:
  TQKDatSMechChilds() noexcept : TQKDatSMechBase({mrFilter, mrSource}) {}
  std::string ClassName() const override { return "TQKDatSMechChilds"; }
  void SetParent(TQKDatSRow* parent, int column);
  TQKDatSRow* ParentRow() const noexcept { return parent_; }
  const std::vector<TQKDatSRow*>* SourceList() override;
  bool AcceptRow(TQKDatSRow* row) override;

 private:
  TQKDatSRow* parent_ = nullptr;
  int column_ = -1;
  std::vector<TQKDatSRow*> temp_;
};

// Payload of nkViewChanged (passed as the flag): what happened to the row.
struct TQKDatSViewChange {
  enum TKind : uint8_t { vcAdded, vcMoved, vcRemoved } kind;
  int newIndex;
  int oldIndex;
  // The row change behind it (QK_DATS_ROWCHANGE_*), for views built on this one.
  intptr_t rowChange = QK_DATS_ROWCHANGE_UNKNOWN;
};

class TQKDatSView : public TQKDatSViewBase {
 public:
  TQKDatSView();
  std::string ClassName() const override { return "TQKDatSView"; }
  // A new view in `table`'s Views (name made unique).
  static TQKDatSView* Create(TQKDatSTable* table, std::string_view name, uint8_t creatorTag = 0,
                             bool activate = false);
  // A new active view with the given states, sort columns and filter.
  static TQKDatSView* Create(TQKDatSTable* table, TQKDatSRowStates states, std::string_view sortColumns,
                             std::string_view filter);

  TQKDatSTable* Table() const noexcept;
  // The row block list sound, every row of the view's table, and rows
  // (outside an open edit) in the order of the current sort.
  std::string CheckInvariants();
  bool Active() const noexcept { return active_; }
  void SetActive(bool v);
  bool Usable() const override { return usable_; }
  bool Valid() const override { return !invalid_; }
  TQKDatSView* SourceView() const noexcept { return source_; }
  void SetSourceView(TQKDatSView* v);
  uint8_t CreatorTag() const noexcept { return creatorTag_; }
  void SetCreatorTag(uint8_t t) noexcept { creatorTag_ = t; }
  TQKDatSRefCounter& RefCounter() noexcept;

  TQKDatSViewMechList& Mechanisms() noexcept { return mechs_; }
  // Adding activates the mechanism (the view applies it when usable).
  TQKDatSMechFilter* AddFilter(std::string_view expression, TQKExpressionOptions options = {},
                               TQKDatSFilterCallback callback = nullptr);
  TQKDatSMechSort* AddSort(std::string_view columns, TQKSortOptions options = {},
                           std::string_view descColumns = {}, std::string_view noCaseColumns = {});
  TQKDatSMechSort* AddSortExpression(std::string_view expression, TQKSortOptions options = {});
  TQKDatSMechRowState* AddStateFilter(TQKDatSRowStates states);
  TQKDatSMechRange* AddRange(TQKDatSRow* start, TQKDatSRow* end, bool startExclusive = false,
                             bool endExclusive = false);
  TQKDatSMechChilds* AddChilds(TQKDatSRow* parent, int column);
  // Adds a mechanism object created by the caller (taken over) and
  // activates it; the view owns it (a failing activation removes and frees
  // it). Returns it for the caller to keep using.
  template <typename M, typename D>
  M* AddMechanism(std::unique_ptr<M, D> m) {
    M* raw = m.get();
    AddMech(std::move(m));
    return raw;
  }

  const TQKDatSRowListWithAggregates& Rows() const noexcept { return rows_; }
  TQKDatSAggregateList& Aggregates() noexcept { return *aggregates_; }
  IQKDataMechSort* CurrentSort() const noexcept { return currentSort_; }

  int IndexOf(TQKDatSRow* row, TQKDatSRowVersion version = rvDefault);
  // Searches the rows for `keyRow` on `columns` (empty: the current sort's).
  bool Search(TQKDatSRow* keyRow, std::string_view columns, TQKDatSRowVersion version,
              TQKDatSSearchFlags flags, int count, bool noCase, int& index);
  bool Search(TQKDatSRow* keyRow, const TQKDatSColumnSublist* keyColumns, TQKDatSRowVersion version,
              TQKDatSSearchFlags flags, int count, bool noCase, int& index);
  // Rows the last rebuild left out because they were in an edit (they join
  // when the edit ends).
  int EditingRowsLeftOut() const noexcept { return editingLeftOut_; }
  // The next row accepted by every usable navigation-only mechanism; -1.
  int FindNext(int position, bool forward, bool restart);
  void Rebuild() override;
  void Invalidate() override;
  // The expression of the first filter mechanism (one is added if needed).
  std::string Filter() const;
  void SetFilter(std::string_view expression);

  void Assign(const TQKDatSObject& source) override;
  bool IsEqual(const TQKDatSObject* other) const override;
  TQKDatSOwned<TQKDatSObject> Clone() const override;
  void HandleNotification(TQKDatSNotifyKind kind, TQKDatSObject* sender, TQKDatSObject* item,
                          intptr_t flag) override;
  void ListEnabledChanged(bool enabled) override;
  // Usable, on the table's own rows, no aggregates, and every mechanism
  // keeps across a load.
  bool KeepsAcrossLoad() const override;
  // A usable view kept across loads is left empty and valid; any other one
  // is invalidated.
  void TableCleared() override;
  // Re-evaluates the usability (table, list, activity, source view).
  void UpdateUsable();
  // Deactivates and re-activates every effectively active mechanism (sort
  // plans take the columns' new positions and the table's case rule,
  // filters compile again) and rebuilds. A mechanism that cannot be
  // re-activated stays inactive; the first such error propagates.
  void ReapplyMechanisms() override;

 protected:
  void AfterAdded(TQKDatSList* list) override;
  void BeforeRemoved(TQKDatSList* list) override;
  // Counted and listed: only Destroy() (its list, the last Release) frees it.
  ~TQKDatSView() override;

 private:
  friend class TQKDatSMechBase;
  friend class TQKDatSAggregate;
  friend class TQKDatSAggregateList;
  void AddMech(TQKDatSOwned<TQKDatSMechBase> owned);
  void UpdateCurrentSort() noexcept;
  bool InSourceChain(const TQKDatSView* v) const noexcept;
  bool Accepts(TQKDatSRow* row);
  bool HasUsableSort() const noexcept;
  // `how`: QK_DATS_ROWCHANGE_* of a changed row.
  void PositionRow(TQKDatSRow* row, bool changed, intptr_t how = QK_DATS_ROWCHANGE_UNKNOWN);
  void RemoveRowAt(int index, TQKDatSRow* row, bool changed, intptr_t how = QK_DATS_ROWCHANGE_UNKNOWN);
  void Announce(TQKDatSViewChange::TKind kind, TQKDatSRow* row, int newIndex, int oldIndex,
                intptr_t how = QK_DATS_ROWCHANGE_UNKNOWN);
  int FindPosition(TQKDatSRow* row, TQKDatSRowVersion version);
  // True when `row` (at `index`) is in order there by its current values,
  // where a search with the last-of-equals rule would put it.
  bool StaysAt(TQKDatSRow* row, int index);

  TQKDatSViewMechList mechs_;
  TQKDatSRowListWithAggregates rows_;
  std::unique_ptr<TQKDatSAggregateList> aggregates_;
  std::unique_ptr<TQKDatSRefCounter> refCounter_;
  TQKDatSView* source_ = nullptr;
  IQKDataMechSort* currentSort_ = nullptr;
  int cachedPos_ = -1;
  int editingLeftOut_ = 0;
  // The row list of the last rebuild, kept while small for the next one.
  static constexpr size_t kRebuildScratchKept = 256;
  std::vector<TQKDatSRow*> rebuildScratch_;
  uint8_t creatorTag_ = 0;
  bool active_ = false;
  bool usable_ = false;
  bool invalid_ = true;
  bool listEnabled_ = true;
};

}  // namespace qk
