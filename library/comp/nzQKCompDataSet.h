// TQKDataSet: a navigable, editable cursor over a storage table. It shows the
// rows of one view of the table (the table's default view unless a view is
// given), keeps one active record that its fields read straight from the
// storage row, fetches row sets from its source on demand (or replaces them,
// in unidirectional mode), and reports every edit to its source as a
// sequence of row requests (lock, insert / update / delete, unlock).
//
// Records are rows of the current view: the position is an index into the
// view's row list (-1 before the first row); rows already thrown away in
// unidirectional mode are counted in DiscardedRows, so RecNo keeps rising.
//
// Bookmarks are row handles with a generation: a bookmark names a row by its
// pointer, its RowID and the dataset's table generation (raised whenever the
// dataset clears or leaves the table). A stale bookmark is found out by
// looking its RowID up among the live rows, never by reading the row it
// points at, so a freed row whose memory was reused is never taken for it.
//
// BLOB streams read the stored bytes without copying; every change the
// dataset makes to rows (edits, posts, deletes, row fetches, refresh,
// clearing, close) invalidates the read streams open on it, and a read from
// an invalidated stream raises error 701. Write streams keep their own bytes
// and store them on Flush (which raises); a stream destroyed with unflushed
// bytes stores them then, and a failure there makes the next Post fail.
//
// Threading: one thread uses a dataset, its fields, streams and links.
// Invariants (CheckInvariants): -1 <= position < view row count; the active
// record is the row at the position in browse state, the new row in insert
// state; a field's index is its place in the field list.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "comp/nzQKCompDataSetSource.h"
#include "comp/nzQKCompField.h"
#include "dats/nzQKDatSManager.h"
#include "stan/nzQKStanError.h"
#include "stan/nzQKStanOption.h"

namespace qk {

class TQKDataSet;

// The components of the dataset's catalogued errors.
inline const std::vector<std::string> QK_COMP_DS_COMPONENTS{"Comp", "DS"};

// A record handle (see the file comment).
struct TQKBookmark {
  TQKDatSRow* row = nullptr;
  int32_t rowID = -1;
  uint64_t generation = 0;
  bool IsNull() const noexcept { return row == nullptr; }
};

enum class TQKBlobStreamMode : uint8_t { bmRead, bmWrite, bmReadWrite };
using enum TQKBlobStreamMode;

// Shared by a dataset and its streams: tells a stream whether its dataset
// still exists and whether the rows changed since the stream was made.
struct TQKDataSetStreamGuard {
  TQKDataSet* dataSet = nullptr;
  uint64_t stamp = 0;
};

// A BLOB value as a stream (see the file comment). Wide memo values count two
// bytes per character.
class TQKBlobStream {
 public:
  ~TQKBlobStream();
  TQKBlobStream(const TQKBlobStream&) = delete;
  TQKBlobStream& operator=(const TQKBlobStream&) = delete;

  // Bytes read (fewer at the end); error 701 once the stream is invalidated.
  size_t Read(void* dest, size_t count);
  // Read streams raise "Field '%s' cannot be modified".
  size_t Write(const void* src, size_t count);
  // origin 0 from the start, 1 from the position, 2 from the end.
  int64_t Seek(int64_t offset, int origin);
  size_t Size() const noexcept;
  size_t Position() const noexcept { return pos_; }
  // Cuts the value at the position (write modes).
  void Truncate();
  bool Modified() const noexcept { return modified_; }
  // True while a read stream's bytes are the stored ones.
  bool Valid() const noexcept;
  // Stores a modified stream's bytes into the row (raises on failure).
  void Flush();

 private:
  friend class TQKDataSet;
  TQKBlobStream(TQKField& field, TQKBlobStreamMode mode, std::shared_ptr<TQKDataSetStreamGuard> guard,
                TQKDatSRow* row);
  TQKField* field_;
  TQKBlobStreamMode mode_;
  std::shared_ptr<TQKDataSetStreamGuard> guard_;
  uint64_t stamp_ = 0;
  TQKDatSRow* row_;
  const uint8_t* data_ = nullptr;  // read mode: the stored bytes
  size_t size_ = 0;
  std::vector<uint8_t> buf_;  // write modes
  size_t pos_ = 0;
  bool modified_ = false;
};

// One entry per field definition: where its values live.
struct TQKColMapItem {
  TQKDatSColumn* column = nullptr;
  int index = -1;              // the column's index in its table
  std::vector<int> path;       // reference columns of the enclosing nested columns
};

class TQKDataSet : private IQKDataTableCallback {
 public:
  using TQKDataSetNotify = std::function<void(TQKDataSet& sender)>;
  using TQKUpdateRecordEvent =
      std::function<void(TQKDataSet&, TQKDataSetRequest, TQKErrorAction&, TQKDataSetRowOptions)>;
  using TQKUpdateErrorEvent =
      std::function<void(TQKDataSet&, const EQKException&, TQKDatSRow*, TQKDataSetRequest, TQKErrorAction&)>;
  using TQKReconcileErrorEvent =
      std::function<void(TQKDataSet&, const EQKException&, TQKDatSRowState, TQKDataSetReconcileAction&)>;

  TQKDataSet();
  virtual ~TQKDataSet();
  TQKDataSet(const TQKDataSet&) = delete;
  TQKDataSet& operator=(const TQKDataSet&) = delete;

  // ---- source, table, options ----
  // Not owned; must outlive the dataset's use of it.
  void SetSource(IQKDataSetSource* source);
  IQKDataSetSource* Source() const noexcept { return source_; }
  // A table (or a view of one) to show when the source gives none. Closed only.
  void SetTable(TQKDatSTable* table);
  void SetView(TQKDatSView* view);
  TQKDatSTable* Table() const noexcept { return table_; }
  TQKDatSView* CurrentView() const noexcept { return view_; }
  TQKFetchOptions& FetchOptions() const;
  TQKFormatOptions& FormatOptions() const;
  TQKUpdateOptions& UpdateOptions() const;
  TQKResourceOptions& ResourceOptions() const;

  // ---- state ----
  TQKDataSetState State() const noexcept { return state_; }
  bool Active() const noexcept { return state_ != dsInactive && state_ != dsOpening; }
  void Open();
  void Close();
  void SetActive(bool v) { v ? Open() : Close(); }
  bool CachedUpdates() const noexcept { return cachedUpdates_; }
  // Off with pending changes: "Cant turn off changes logging while table has
  // updated rows". On together with Unidirectional: refused.
  void SetCachedUpdates(bool v);
  bool Unidirectional() const noexcept { return unidirectional_; }
  // On together with CachedUpdates: refused (a row set replaces the table).
  void SetUnidirectional(bool v);
  bool ConstraintsEnabled() const noexcept { return constraintsEnabled_; }
  void SetConstraintsEnabled(bool v);
  // Rows the source reported as the last (true while closed).
  bool SourceExhausted() const noexcept { return exhausted_; }
  int DiscardedRows() const noexcept { return discarded_; }

  // ---- fields ----
  const std::vector<std::unique_ptr<TQKFieldDef>>& FieldDefs() const noexcept { return fieldDefs_; }
  // Every definition, nested ones included, by FieldNo - 1.
  const std::vector<TQKFieldDef*>& FieldDefList() const noexcept { return defList_; }
  const std::vector<TQKColMapItem>& ColumnMap() const noexcept { return colMap_; }
  int FieldCount() const noexcept { return int(fields_.size()); }
  TQKField& Fields(int i) const { return *fields_.at(size_t(i)); }
  // EQKDatabaseError "Field '%s' not found" when missing.
  TQKField& FieldByName(std::string_view name) const;
  TQKField* FindField(std::string_view name) const noexcept;
  // Adds a persistent field (closed only). Data fields bind to the definition
  // of the same name; with any persistent data field no default fields are
  // made. Calculated fields take their values in OnCalcFields.
  TQKField& AddField(std::string_view name, TQKFieldKind kind, TQKFieldType type, uint32_t size = 0);
  // Record-level checks added to the table while open.
  std::vector<TQKCheckConstraint>& Constraints() noexcept { return constraints_; }
  // How often the field definitions were built (they are kept across
  // reopens while the table's structure is unchanged).
  int FieldDefsBuildCount() const noexcept { return defBuilds_; }

  // ---- navigation ----
  void First();
  void Next();
  void Prior();
  void Last();
  int MoveBy(int distance);
  bool Eof() const noexcept { return eof_; }
  bool Bof() const noexcept { return bof_; }
  bool IsEmpty() const noexcept { return !rec_.row; }
  // Position + discarded rows + 1 (0 without a record).
  int RecNo() const noexcept;
  // Fetches on demand until the record exists.
  void SetRecNo(int recNo);
  int RecordCount() const noexcept;
  // The row of the active record (nullptr when none).
  TQKDatSRow* ActiveRow() const noexcept { return rec_.row; }
  void FetchAll();

  // ---- bookmarks ----
  TQKBookmark GetBookmark() const;
  // Error 200 "Bookmark is not found" for a stale bookmark or a row outside
  // the view.
  void GotoBookmark(const TQKBookmark& bm);
  bool BookmarkValid(const TQKBookmark& bm) const;
  // By view position; a null bookmark is greater than any other, two null
  // bookmarks are equal.
  int CompareBookmarks(const TQKBookmark& a, const TQKBookmark& b) const;

  // ---- editing ----
  void Edit();
  void Insert();
  void Append();
  // A failure leaves the dataset in its edit or insert state.
  void Post();
  void Cancel();
  void Delete();
  void Refresh();
  bool Modified() const noexcept { return modified_; }
  TQKUpdateStatus UpdateStatus() const;
  std::unique_ptr<TQKBlobStream> CreateBlobStream(TQKField& field, TQKBlobStreamMode mode);
  void Execute(int times = 0, int offset = 0);
  void Disconnect(bool abort = false);
  int ApplyUpdates(int maxErrors = -1);

  // ---- update-event dispatchers (called by the source) ----
  // The row concerned is the active record while the handler runs. Without
  // a handler: eaDefault, eaDefault and raSkip (the change and its error are
  // kept). An exception in a handler is reported and answers eaFail / raSkip.
  TQKErrorAction DoUpdateErrorHandler(TQKDatSRow* row, const EQKException& e, TQKDataSetRequest request,
                                      TQKErrorAction proposed);
  TQKErrorAction DoUpdateRecordHandler(TQKDatSRow* row, TQKDataSetRequest request,
                                       TQKDataSetRowOptions options);
  TQKDataSetReconcileAction DoReconcileErrorHandler(TQKDatSRow* row, const EQKException& e,
                                                    TQKDatSRowState kind);

  // ---- views: indexes, filters, ranges, status filter, locate ----
  // The current view is composed of the table's default view (or a given
  // view), the index view (sorted) and a filter view "_QK_FLT" made only
  // when a restriction is needed: child rows -> range -> filter -> status.
  // Every change keeps the cursor on the same row when it stays visible.
  using TQKFilterRecordEvent = std::function<void(TQKDataSet& sender, bool& accept)>;

  // A ";" list of fields: the view sorted on them (an existing sorted view
  // of the table, else a new one named "_QK_IND_" + fields). On an open
  // dataset with an automatic fetch mode every remaining row is fetched
  // first. The same value again does nothing. Clears IndexName. A failure
  // clears the property and re-raises.
  const std::string& IndexFieldNames() const noexcept { return indexFieldNames_; }
  void SetIndexFieldNames(std::string_view fields);
  // The table's view of that name: 207 when there is none, 201 when it is
  // not sorted. Clears IndexFieldNames.
  const std::string& IndexName() const noexcept { return indexName_; }
  void SetIndexName(std::string_view name);
  TQKDatSView* IndexView() const noexcept { return indexView_; }
  // Columns of the current index's sort (0 without an index).
  int IndexFieldCount() const noexcept;

  // Filter text (expression engine syntax), its options and the switch.
  // A change while Filtered rebuilds the filter view; when that fails
  // Filtered is switched off and the error re-raised.
  const std::string& Filter() const noexcept { return filter_; }
  void SetFilter(std::string_view text);
  bool FilterCaseInsensitive() const noexcept { return filterNoCase_; }
  bool FilterNoPartialCompare() const noexcept { return filterNoPartial_; }
  void SetFilterOptions(bool caseInsensitive, bool noPartialCompare);
  bool Filtered() const noexcept { return filtered_; }
  void SetFiltered(bool v);
  // Called for each candidate row with the row as the active record (state
  // dsFilter) and `accept` true. An exception thrown by the handler is
  // reported and the row COUNTS AS ACCEPTED (kept on purpose: code may rely
  // on a failing handler not hiding rows).
  const TQKFilterRecordEvent& OnFilterRecord() const noexcept { return onFilterRecord_; }
  void SetOnFilterRecord(TQKFilterRecordEvent e);

  // Which update statuses the dataset shows (default: unmodified, modified,
  // inserted). Needs CachedUpdates: 511 "Not in cached update mode".
  TQKUpdateStatusSet StatusFilter() const noexcept { return statusFilter_; }
  void SetStatusFilter(TQKUpdateStatusSet s);

  // Restricts the rows to a key range over the current index (error "No
  // index currently active" without one). `start` / `end` hold values for
  // the first index fields (an empty list: no bound); `keyFieldCount` is
  // how many index fields take part: -1 and 0 both mean all of them.
  // Setting the range that is already applied does nothing.
  void SetRange(const std::vector<TQKValue>& start, const std::vector<TQKValue>& end, int keyFieldCount = -1,
                bool startExclusive = false, bool endExclusive = false);
  void CancelRange();
  bool RangeActive() const noexcept { return rangeStart_.row || rangeEnd_.row; }

  // Finds the first row of the current view whose key fields (";" list)
  // equal `values` (one per key field); fetches every remaining row first.
  // Locate moves there (before / after scroll fire) and tells whether it
  // found one; Lookup reads `resultField` of that row without moving (null
  // when none). The key column list is cached until the names change.
  bool Locate(std::string_view keyFields, const std::vector<TQKValue>& values, bool caseInsensitive = false,
              bool partialKey = false);
  TQKValue Lookup(std::string_view keyFields, const std::vector<TQKValue>& values, std::string_view resultField);

  // ---- master-detail ----
  // The master dataset (nullptr unlinks): 204 "Circular datalinks are not
  // allowed" when it would link this dataset to itself, directly or through
  // a chain. Setting it clears MasterFields and lets the source describe
  // the link (same-named parameters).
  TQKDataSet* MasterSource() const noexcept;
  void SetMasterSource(TQKDataSet* master);
  // The master's fields (";" list) whose values select the detail rows.
  const std::string& MasterFields() const noexcept { return masterFields_; }
  void SetMasterFields(std::string_view fields);
  // How many times the details were fetched again for a master change.
  int DetailRefetchCount() const noexcept { return detailRefetches_; }

  // ---- generated statements ----
  // What the statements generated for posting use of `column`: with the
  // update options' UseProviderFlags the column's data field sets or clears
  // coInUpdate, coInWhere and coInKey from its ProviderFlags; a field with an
  // AutoGenerateValue adds coAfterInsChanged and caAutoInc (agAutoInc) or
  // caDefault (agDefault), so its server value is read back after an
  // insert; a persistent field without one loses those three, a default
  // field keeps what the driver reported; a persistent field's non-empty
  // Origin becomes the update name. Columns without a field are left as
  // they are.
  void DescribeColumn(TQKDatSColumn* column, std::string& updateName, TQKDataAttributes& attrs,
                      TQKDataOptions& options) const;

  // ---- links and events ----
  void DataEvent(TQKDataEvent event, intptr_t info = 0);
  bool CheckInvariants() const;

  TQKDataSetNotify BeforeOpen, AfterOpen, BeforeClose, AfterClose, BeforeInsert, AfterInsert,
      BeforeEdit, AfterEdit, BeforePost, AfterPost, BeforeCancel, AfterCancel, BeforeDelete,
      AfterDelete, BeforeScroll, AfterScroll, BeforeRefresh, AfterRefresh, OnNewRecord, OnCalcFields,
      BeforeRowsetFetch, AfterRowsetFetch, BeforeRowFetch, AfterRowFetch, BeforeExecute, AfterExecute;
  TQKUpdateRecordEvent OnUpdateRecord;
  TQKUpdateErrorEvent OnUpdateError;
  TQKReconcileErrorEvent OnReconcileError;

 private:
  friend class TQKField;
  friend class TQKBlobStream;
  friend class TQKDataLink;

  // IQKDataTableCallback: provider flags of bound fields adjust the column options.
  void ColumnOptions(TQKDatSColumn* column, TQKDataOptions& options) override;

  // opening and closing
  void DoOpen();
  void DoClose() noexcept;
  void BuildFieldDefs();
  void AddColumnDefs(TQKDatSTable* table, TQKFieldDef* parent, std::vector<int> path,
                     std::vector<std::unique_ptr<TQKFieldDef>>& into);
  bool StructureUnchanged() const;
  void CreateFields();
  void BindFields();
  void CreateCheckConstraints();
  void DropCheckConstraints() noexcept;
  void CheckActive() const;
  void CheckInactive() const;
  void CheckBrowseMode();

  // records
  int ViewCount() const noexcept;
  TQKDatSRow* ViewRow(int i) const;
  void SetRecord(TQKDatSRow* row, int position);
  void Resync() noexcept;
  void ClearRecord() noexcept;
  void CalculateFields();
  bool MoveNext();
  bool CanFetch() const;
  bool FetchRowset(bool all);
  void ClearTable();
  void Invalidate() noexcept { ++guard_->stamp; }
  bool FindLiveRow(const TQKBookmark& bm) const;

  // field values
  TQKDatSRowVersion VersionOfState() const noexcept;
  TQKDatSRow* RowForWrite(const TQKField& field);
  void CheckFieldWrite(const TQKField& field);
  void WriteFieldValue(TQKField& field, const TQKValue& value);
  void WriteFieldRaw(TQKField& field, const void* data, size_t length);
  void AfterFieldWrite(TQKField& field);
  void FetchBlobsOnDemand(TQKDatSRow* row, int column);
  void StoreBlob(TQKField& field, TQKDatSRow* row, const std::vector<uint8_t>& bytes);

  // requests
  void SendRequest(TQKDatSRow* row, TQKDataSetRequest request, TQKDataSetRowOptions options);
  void RestoreEditAfterFailedPost(TQKDatSRow* row);
  void RevertEditSnapshot(TQKDatSRow* row);

  std::unique_ptr<TQKFetchOptions> ownFetch_;
  std::unique_ptr<TQKFormatOptions> ownFormat_;
  std::unique_ptr<TQKUpdateOptions> ownUpdate_;
  std::unique_ptr<TQKResourceOptions> ownResource_;
  IQKDataSetSource* source_ = nullptr;
  TQKDatSTable* givenTable_ = nullptr;
  TQKDatSView* givenView_ = nullptr;
  TQKDatSTable* table_ = nullptr;
  TQKDatSView* view_ = nullptr;

  TQKDataSetState state_ = dsInactive;
  TQKActiveRecord rec_;
  int position_ = -1;
  int insertPos_ = -1;
  bool appending_ = false;
  TQKDatSRow* newRow_ = nullptr;
  bool eof_ = true, bof_ = true;
  bool modified_ = false;
  bool exhausted_ = true;
  int discarded_ = 0;
  bool cachedUpdates_ = false;
  bool unidirectional_ = false;
  bool constraintsEnabled_ = true;
  uint64_t generation_ = 1;
  std::shared_ptr<TQKDataSetStreamGuard> guard_;
  std::unique_ptr<EQKError> pendingBlobError_;

  // An edit whose post failed after the row's edit ended: the values before
  // the edit, so that Cancel puts them back.
  struct TEditSnapshot {
    TQKDatSRow* row = nullptr;
    TQKDatSRowState state = rsUnchanged;
    std::vector<TQKValue> values;
  };
  TEditSnapshot editSnapshot_;

  std::vector<std::unique_ptr<TQKFieldDef>> fieldDefs_;
  std::vector<TQKFieldDef*> defList_;
  std::vector<TQKColMapItem> colMap_;
  struct TColumnSig {
    std::string name;
    TQKDataType type;
    int32_t size, precision, scale;
    uint16_t attrs;
    bool operator==(const TColumnSig&) const = default;
  };
  const TQKDatSTable* sigTable_ = nullptr;
  std::vector<TColumnSig> sig_;
  int defBuilds_ = 0;
  // The column layout serial the fields were last bound under (0: none): a
  // field still on the same column of that layout keeps its binding.
  uint64_t boundLayout_ = 0;
  // Rises whenever a field joins or leaves the list. The binding of a list
  // of default data fields only, made under `boundLayout_` with the list at
  // `boundFieldsSerial_`, stands as it is (a reopen of a prepared query).
  uint64_t fieldsSerial_ = 1;
  uint64_t boundFieldsSerial_ = 0;
  bool plainBound_ = false;

  std::vector<std::unique_ptr<TQKField>> fields_;
  std::unordered_map<std::string, TQKField*> fieldIndex_;
  std::vector<TQKValue> calcValues_;
  int calcCount_ = 0;
  // views
  struct TRangeBound {
    TQKDatSRow* row = nullptr;  // scratch row with the key values (owned)
    bool exclusive = false;
    int count = -1;             // -1: all index fields
  };
  void ComposeViews();
  void RebuildFilterView();
  void DropFilterView() noexcept;
  void SwitchIndexView(TQKDatSView* v, bool own);
  void ReleaseIndexView() noexcept;
  void ApplyIndexProperty();
  void FreeRange() noexcept;
  void ResyncPosition(TQKDatSRow* keep);
  bool AcceptByEvent(TQKDatSRow* row);
  int FindKey(std::string_view keyFields, const std::vector<TQKValue>& values, bool noCase, bool partial);
  bool AutoFetchMode() const;
  void MasterChanged();
  void ClearViewState() noexcept;
  class TMasterLink;
  std::string indexFieldNames_, indexName_;
  TQKDatSView* indexView_ = nullptr;
  bool ownIndexView_ = false;
  TQKDatSView* filterView_ = nullptr;
  std::string filter_;
  bool filterNoCase_ = false, filterNoPartial_ = false, filtered_ = false;
  TQKFilterRecordEvent onFilterRecord_;
  TQKUpdateStatusSet statusFilter_{usUnmodified, usModified, usInserted};
  TRangeBound rangeStart_, rangeEnd_;
  TQKDatSRow* searchRow_ = nullptr;
  std::string searchFields_;
  std::unique_ptr<TQKDatSColumnSublist> searchColumns_;
  std::unique_ptr<TMasterLink> masterLink_;
  std::string masterFields_;
  int detailRefetches_ = 0;
  std::vector<TQKCheckConstraint> constraints_;
  std::vector<TQKDatSConstraintBase*> ownChecks_;
  std::vector<TQKDataLink*> links_;
};

}  // namespace qk
