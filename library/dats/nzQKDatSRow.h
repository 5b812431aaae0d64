// Storage interface, part: rows.
// Included only through dats/nzQKDatSManager.h, which gives the parts in
// their order (each builds on the ones before it).
#pragma once

#ifndef QK_DATS_INTERFACE
#error "include dats/nzQKDatSManager.h"
#endif

namespace qk {

// ---------------------------------------------------------------------------
// Rows
// ---------------------------------------------------------------------------
// Extra parts of a row that most rows never need: a pending value, the row
// error, the lock, and the links of the updates journal (only rows with
// changes are in a journal, so an unchanged row carries none of them).
struct TQKDatSRowExt {
  int pendingColumn = -1;
  const void* pendingData = nullptr;
  uint32_t pendingLength = 0;
  std::unique_ptr<EQKError> error;
  bool locked = false;
  int64_t lockSerial = 0;
  TQKDatSRow* jNext = nullptr;
  TQKDatSRow* jPrev = nullptr;
  int64_t jSeq = -1;
  bool Empty() const noexcept { return pendingColumn < 0 && !error && !locked && jSeq < 0; }
};

class TQKDatSRow final : public TQKDatSObject {
 public:
  std::string ClassName() const override { return "TQKDatSRow"; }
  TQKDatSTable* Table() const noexcept { return table_; }
  TQKDatSRowState State() const noexcept { return state_; }
  TQKDatSRowState PrevState() const noexcept { return prevState_; }
  int32_t RowID() const noexcept { return rowID_; }
  int Index() const override;
  // Frees the row: removes it from its list (views and journal are told),
  // unlinks it from its parent and frees its versions.
  void Destroy() noexcept override;
  void Free() noexcept { Destroy(); }

  // The buffer a version means in the current state (nullptr when none).
  uint8_t* GetBuffer(TQKDatSRowVersion v) const noexcept;
  bool HasVersion(TQKDatSRowVersion v) const noexcept { return GetBuffer(v) != nullptr; }
  // The cell of a fixed-size column (`l` its layout) in version `v`;
  // nullptr for NULL. The read of plans chosen once (sort keys, filters):
  // no type checks, inline for the common states.
  inline const uint8_t* FixedCell(const TQKDatSColumnLayout& l, int column,
                                  TQKDatSRowVersion v = rvDefault) const noexcept;
  // The buffer of version `v` when every cell reads straight from it;
  // nullptr when there is none or a pending value overlays a cell.
  const uint8_t* PlainBuffer(TQKDatSRowVersion v = rvDefault) const noexcept {
    if (v == rvDefault && ext_ && ext_->pendingColumn >= 0) return nullptr;
    return GetBuffer(v);
  }

  // ---- values ----
  bool IsNull(int column, TQKDatSRowVersion v = rvDefault) const;
  // Pointer form: false for NULL; strings point to the first character with
  // the length in characters; BLOBs to the block and its length.
  // `expectedLength` (non-zero) must equal the fixed size of the type (error 10).
  // A fixed-size cell of a resting row's default version is read inline
  // (a walk over a view reads each value without a call).
  inline bool GetData(int column, TQKDatSRowVersion v, const void*& data, uint32_t& length,
                      uint32_t expectedLength = 0) const;
  // Copy form: copies into `dest` of `capacity` bytes (strings and BLOBs with
  // their terminator); error 32 when it does not fit.
  bool GetDataCopy(int column, TQKDatSRowVersion v, void* dest, size_t capacity, uint32_t& length) const;
  // Stores a value into the rvDefault version; nullptr stores NULL. Lengths
  // are in characters for strings, bytes otherwise (0 for fixed-size types).
  void SetData(int column, const void* data, size_t length = 0);
  // Through the value type.
  TQKValue GetValue(int column, TQKDatSRowVersion v = rvDefault) const;
  TQKValue GetValue(std::string_view column, TQKDatSRowVersion v = rvDefault) const;
  void SetValue(int column, const TQKValue& value);
  void SetValue(std::string_view column, const TQKValue& value);
  // Fetched-columns bitmap.
  bool Fetched(int column) const noexcept;
  void SetFetched(int column, bool v = true) noexcept;
  // BLOBs (error 9 for a column without caBlobData). SetBlobLength replaces
  // the value by a block of `length` units for the caller to fill.
  void* SetBlobLength(int column, size_t length);
  bool GetBlobData(int column, TQKDatSRowVersion v, const void*& data, uint32_t& length) const;

  // ---- references ----
  TQKDatSNestedRowList* NestedRows(int column) const;     // error 26
  TQKDatSRow* NestedRow(int column) const;                // error 25
  void SetNestedRow(int column, TQKDatSRow* row);         // error 25
  TQKDatSRow* ParentRow() const;                          // error 24
  void SetParentRow(TQKDatSRow* parent);                  // errors 23, 24

  // ---- comparison ----
  int CompareColumn(int column, const void* data1, TQKDatSCompareFlags flags, uint32_t length1,
                    const void* data2, uint32_t length2) const;
  int CompareRows(const TQKDatSColumnSublist* columns, const TQKDatSColumnSublist* descColumns,
                  const TQKDatSColumnSublist* noCaseColumns, TQKDatSRowVersion version, TQKDatSCompareFlags flags,
                  int count, TQKDatSRow* other, const TQKDatSColumnSublist* otherColumns = nullptr,
                  TQKDatSCompareRowsCache* cache = nullptr) const;

  // ---- states ----
  void BeginEdit();
  void EndEdit();
  void CancelEdit();
  void Delete(bool keep = false);
  void AcceptChanges(bool cascade = true);
  void RejectChanges(bool cascade = true);
  void ClearValues(bool initialize);
  // The row lock of pessimistic locking (error 40 when locked already).
  // `txSerial` is the connection's transaction serial when the lock was
  // taken: at unlock the adapter commits or rolls back only when the
  // connection's serial still equals it. Unlock and the accept or reject
  // of the row's changes drop the lock and its serial.
  void Lock();
  void Lock(int64_t txSerial);
  void Unlock();
  bool Locked() const noexcept { return ext_ && ext_->locked; }
  // The serial the lock was taken with; 0 when unlocked or locked without.
  int64_t LockSerial() const noexcept { return ext_ && ext_->locked ? ext_->lockSerial : 0; }
  EQKError* RowError() const noexcept { return ext_ ? ext_->error.get() : nullptr; }
  void SetRowError(std::unique_ptr<EQKError> e);
  void ClearRowError();
  bool HasErrors() const noexcept { return RowError() != nullptr; }
  // Runs the checks of an operation (constraints, NOT NULL, nested rows).
  void CheckRow(TQKDatSCheckKind kind);
  // Evaluates the calculated columns (and the calculate-row handler).
  void Calculate();

  // ---- journal ----
  // -1 when the row is in no journal.
  int64_t JournalSequence() const noexcept { return ext_ ? ext_->jSeq : -1; }
  TQKDatSRow* JournalNext() const noexcept { return ext_ ? ext_->jNext : nullptr; }
  TQKDatSRow* JournalPrev() const noexcept { return ext_ ? ext_->jPrev : nullptr; }

  // State changes that run one operation (restore with the saved pair).
  struct TQKStateSave { TQKDatSRowState state, prev; };
  TQKStateSave EnterState(TQKDatSRowState s) noexcept;
  void RestoreState(TQKStateSave s) noexcept { state_ = s.state; prevState_ = s.prev; }
  // Cascade of an accept or reject to referencing rows, and the lock's release.
  void ResolveReferencing(TQKDatSCheckKind kind, bool cascade);
  // Sets the state directly (the dataset's rsForceWrite working rows).
  void SetStateRaw(TQKDatSRowState s, TQKDatSRowState prev) noexcept { state_ = s; prevState_ = prev; }

  // The state and the version buffers agree (Unchanged: the original only;
  // Inserted: a current one; Modified: an original and another current
  // one; Deleted: an original; Editing: a proposed one over a resting
  // state; no buffer shared by two versions), and a row of a table's list
  // is in the journal exactly when its resting state is a change.
  std::string CheckInvariants() const;

 private:
  friend struct TQKDatSInvariantProbe;
  friend class TQKDatSTable;
  friend class TQKDatSTableRowList;
  friend class TQKDatSNestedRowList;
  friend class TQKDatSUpdatesJournal;
  friend class TQKDatSRowWriter;
  friend struct TQKDatSRowUndo;
  explicit TQKDatSRow(TQKDatSTable* t) noexcept;
  ~TQKDatSRow() override;

  const TQKDatSColumnLayout& L(int column) const;
  bool GetDataSlow(int column, TQKDatSRowVersion v, const void*& data, uint32_t& length,
                   uint32_t expectedLength) const;
  uint8_t* FetchedBits() const noexcept { return const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(this + 1)); }
  void** RefSlots() const noexcept;
  // The version buffer inside the row block, and its in-use byte (after the
  // fetched bitmap). AllocBuffer hands it out first, FreeBuffer takes it back.
  inline uint8_t* InlineBuffer() const noexcept;
  inline uint8_t& InlineInUse() const noexcept;
  uint8_t* AllocBuffer(bool zero) const;
  // Moves a pool buffer's bytes (and what its cells own) into the inline
  // buffer when that is free, and returns the pool block: a row that kept
  // one version after an edit holds it in its own block again.
  void MoveInline(uint8_t*& b) const noexcept;
  uint8_t* CopyBuffer(const uint8_t* src) const;
  void FreeBuffer(uint8_t*& b) const noexcept;
  void EmptyBuffer(uint8_t* b) const noexcept;
  // Stores into buffer `b` without state checks.
  void StoreData(uint8_t* b, int column, const TQKDatSColumnLayout& l, const void* data, size_t length);
  void StoreValue(int column, const TQKValue& value);
  void ColumnChangeCheck(int column, const void* data, size_t length);
  TQKDatSRowExt& Ext();
  void TrimExt() noexcept;
  // `flag` (nkRowChanged): one of QK_DATS_ROWCHANGE_*.
  void NotifyChanged(TQKDatSNotifyKind kind = nkRowChanged, intptr_t flag = QK_DATS_ROWCHANGE_UNKNOWN);
  void Register();
  void Unregister() noexcept;
  void InitAutoIncAndDefaults();
  void ResetFetched(bool all) noexcept;
  void DestroyRefs() noexcept;
  void UnlinkFromParent() noexcept;
  void DoCancelEdit(bool notify);
  void RemoveFromTable(bool keep);
  void RemoveInScope();
  void CheckRejectKeys();
  void ForEachNested(const std::function<void(TQKDatSRow*)>& f) const;

  // The small fields first, smallest first: they fill the tail of the
  // object base (the two states its padding, the ID the next four bytes),
  // so the pointers start at byte 24 and the row object takes 64 bytes.
  TQKDatSRowState state_ = rsDetached;
  TQKDatSRowState prevState_ = rsDetached;
  int32_t rowID_ = -1;
  TQKDatSTable* table_;
  uint8_t* original_ = nullptr;
  uint8_t* current_ = nullptr;
  uint8_t* proposed_ = nullptr;
  TQKDatSRowExt* ext_ = nullptr;
  // The row block continues with the fetched bitmap, the inline buffer's
  // in-use byte, the reference slots and the inline version buffer (see
  // TQKDatSColumnList::Prepare). Any of the three version pointers may
  // point to the inline buffer; a loaded row's original does, so its values
  // are read from the row's own block.
};

}  // namespace qk
