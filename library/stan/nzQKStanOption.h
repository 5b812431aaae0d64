// Options: fetch, format, update, resource and transaction options, their
// inheritance along the object tree (manager -> connection -> command or
// dataset), the data type map rules, the table of allowed conversions and the
// mapping between library data types and dataset field types.
//
// Inheritance. Every options object knows the IQKStanOptions of its owner
// (not counted: the options live inside the owner). A property that was never
// assigned at a level is read from the same kind of options of the level
// above (IQKStanOptions::ParentOptions); the top level's local values are the
// last word. Property getters walk the chain on every read, so a change at
// the manager is seen at once by every command. Hot paths take a Snapshot()
// once per operation instead: a plain record of all effective values.
//
// Threads. Options are written on the main thread and may be read from worker
// threads: every value is a relaxed atomic, so concurrent reads see either the
// old or the new value. Map rules are guarded by their collection's mutex.
// The change callbacks run on the writing thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "stan/nzQKStanIntf.h"

namespace qk {

// ---------------------------------------------------------------------------
// Enumerations of the option values
// ---------------------------------------------------------------------------
enum class TQKFetchMode : uint8_t { fmManual, fmOnDemand, fmAll, fmExactRecsMax };
using enum TQKFetchMode;
enum class TQKFetchItem : uint8_t { fiBlobs, fiDetails, fiMeta };
using enum TQKFetchItem;
using TQKFetchItems = TQKSet<TQKFetchItem, uint8_t>;
inline constexpr TQKFetchItems QK_ALL_FETCH_ITEMS{fiBlobs, fiDetails, fiMeta};

// The dataset framework's update mode: which columns form the WHERE of
// generated UPDATE and DELETE statements.
enum class TQKUpdateMode : uint8_t { upWhereAll, upWhereChanged, upWhereKeyOnly };
using enum TQKUpdateMode;
enum class TQKLockMode : uint8_t { lmPessimistic, lmOptimistic, lmRely };
using enum TQKLockMode;
enum class TQKLockPoint : uint8_t { lpImmediate, lpDeferred };
using enum TQKLockPoint;

enum class TQKTxDisconnectAction : uint8_t { xdNone, xdCommmit, xdRollback };
using enum TQKTxDisconnectAction;
enum class TQKTxIsolation : uint8_t { xiDirtyRead, xiReadCommitted, xiRepeatableRead, xiSerializible };
using enum TQKTxIsolation;

// Direction of a map rule lookup: values coming from the DBMS (column
// descriptions) go source-to-target, values going to it (parameters)
// target-to-source.
enum class TQKMapDirection : uint8_t { mdSourceToTarget, mdTargetToSource };
using enum TQKMapDirection;

// ---------------------------------------------------------------------------
// Allowed conversions (35 x 35): guards map rules and value conversion.
// ---------------------------------------------------------------------------
constexpr bool QKConversionAllowed(TQKDataType s, TQKDataType d) noexcept {
  auto isInt = [](TQKDataType t) { return t >= dtSByte && t <= dtUInt64; };
  auto isBcd = [](TQKDataType t) { return t == dtBCD || t == dtFmtBCD; };
  auto isText = [](TQKDataType t) { return t == dtAnsiString || t == dtWideString; };
  auto isLob = [](TQKDataType t) { return t >= dtBlob && t <= dtHBFile; };
  if (static_cast<unsigned>(s) >= QK_DATA_TYPE_COUNT || static_cast<unsigned>(d) >= QK_DATA_TYPE_COUNT)
    return false;
  switch (s) {
    case dtUnknown:
      return d == dtUnknown;
    case dtBoolean:
      return d == dtBoolean || isInt(d) || isBcd(d) || isText(d);
    case dtSByte: case dtInt16: case dtInt32: case dtInt64: case dtByte: case dtUInt16:
    case dtUInt32: case dtUInt64: case dtBCD: case dtFmtBCD:
      return d == dtBoolean || isInt(d) || d == dtDouble || d == dtCurrency || isBcd(d) || isText(d);
    case dtDouble: case dtCurrency:
      return isInt(d) || d == dtDouble || d == dtCurrency || isBcd(d) || isText(d);
    case dtDateTime: case dtDateTimeStamp:
      return (d >= dtDateTime && d <= dtDateTimeStamp) || isText(d);
    case dtTime:
      return d == dtDateTime || d == dtTime || d == dtDateTimeStamp || isText(d);
    case dtDate:
      return d == dtDateTime || d == dtDate || d == dtDateTimeStamp || isText(d);
    case dtAnsiString: case dtWideString:
      return (d >= dtBoolean && d <= dtHBFile) || d == dtGUID;
    case dtByteString:
      return isText(d) || d == dtByteString || isLob(d);
    case dtBlob: case dtMemo: case dtWideMemo: case dtHBlob: case dtHMemo: case dtWideHMemo:
    case dtHBFile:
      return isLob(d);
    case dtRowSetRef: case dtCursorRef:
      return d == dtRowSetRef || d == dtCursorRef;
    case dtRowRef: case dtArrayRef: case dtParentRowRef: case dtObject:
      return d == s;
    case dtGUID:
      return isText(d) || d == dtGUID;
  }
  return false;
}
// Raises error 19 "Data type conversion is not supported" (component Stan)
// for a forbidden pair.
void QKCheckConversion(TQKDataType source, TQKDataType target);
[[noreturn]] void QKRaiseConversionNotSupported();

// ---------------------------------------------------------------------------
// Library type <-> dataset field type
// ---------------------------------------------------------------------------
// A dataset field description: Size is the length of strings and binaries
// (38 for GUIDs), Precision and Scale those of numbers.
struct TQKFieldTypeDesc {
  TQKFieldType FieldType = ftUnknown;
  uint32_t Size = 0;
  int32_t Precision = 0;
  int32_t Scale = 0;
  bool operator==(const TQKFieldTypeDesc&) const noexcept = default;
};
struct TQKDataTypeDesc {
  TQKDataType DataType = dtUnknown;
  TQKDataAttributes Attrs;
  uint32_t Size = 0;
  int32_t Precision = 0;
  int32_t Scale = 0;
  bool operator==(const TQKDataTypeDesc&) const noexcept = default;
};
// The field type a dataset builds for a column of library type `t`. dtUInt32
// becomes ftLargeint: a signed 32-bit field cannot hold values above 2^31-1.
TQKFieldTypeDesc QKFieldTypeOfDataType(TQKDataType t, TQKDataAttributes attrs, uint32_t size,
                                       int32_t precision, int32_t scale, uint32_t maxStringSize,
                                       int32_t maxBcdPrecision, int32_t maxBcdScale) noexcept;
// The library type of a field type (parameters).
TQKDataTypeDesc QKDataTypeOfFieldType(TQKFieldType ft, uint32_t size, int32_t precision,
                                      int32_t scale) noexcept;

// ---------------------------------------------------------------------------
// The owner interface
// ---------------------------------------------------------------------------
class TQKFetchOptions;
class TQKFormatOptions;
class TQKUpdateOptions;
class TQKResourceOptions;

// Implemented by every object that holds options (manager, connection,
// command, dataset and the physical objects). The returned pointers are not
// counted: they live as long as their owner, and a parent outlives its
// children.
struct IQKStanOptions : virtual IQKUnknown {
  QK_INTERFACE_ID(0x2018);
  virtual TQKFetchOptions* FetchOptions() = 0;
  virtual TQKFormatOptions* FormatOptions() = 0;
  virtual TQKUpdateOptions* UpdateOptions() = 0;
  virtual TQKResourceOptions* ResourceOptions() = 0;
  // True and the level above, or false and nullptr at the top.
  virtual bool ParentOptions(IQKStanOptions*& parent) = 0;
};

// ---------------------------------------------------------------------------
// Base of the inheritable options
// ---------------------------------------------------------------------------
class TQKCustomOptions {
 public:
  using TQKOptionsNotify = std::function<void(TQKCustomOptions& sender)>;

  explicit TQKCustomOptions(IQKStanOptions* owner) noexcept : owner_(owner) {}
  TQKCustomOptions(const TQKCustomOptions&) = delete;
  TQKCustomOptions& operator=(const TQKCustomOptions&) = delete;
  virtual ~TQKCustomOptions() = default;

  IQKStanOptions* Owner() const noexcept { return owner_; }
  // Owners that finish their set-up after the options were built.
  void SetOwner(IQKStanOptions* owner) noexcept { owner_ = owner; }

  // The assigned set: bit n set when property n was given a value here.
  uint32_t AssignedBits() const noexcept { return assigned_.load(std::memory_order_relaxed); }
  bool Assigned(int bit) const noexcept { return (AssignedBits() >> bit) & 1u; }

  // Clears the assigned set and restores the defaults (no notifications).
  virtual void RestoreDefaults() = 0;
  // Copies every property assigned in `source` through the setters. The
  // source must be of the same class (or derived from it); another class
  // raises EQKConvertError "Cannot assign a ... to a ...".
  virtual void Assign(const TQKCustomOptions& source) = 0;
  virtual const char* ClassName() const noexcept = 0;

  // Text form (persistence): one "Name=Value" line per assigned property.
  virtual std::string ToText() const = 0;
  // Sets one property from its text form; EQKConvertError for an unknown
  // name or a value that cannot be read.
  virtual void SetPropText(std::string_view name, std::string_view value) = 0;
  // Reads "Name=Value" lines (blank lines ignored).
  void LoadFromText(std::string_view text);
  // A new object of the same class holding only the defaults (nullptr for a
  // class that makes none).
  virtual std::unique_ptr<TQKCustomOptions> NewDefault() const { return nullptr; }
  // Every property at its declared default, in the text form of ToText
  // ("Name=Value" lines); empty when the class makes no default object.
  std::string DefaultsText() const;

  TQKOptionsNotify BeforeChange;
  TQKOptionsNotify AfterChange;

 protected:
  void DoBeforeChange() { if (BeforeChange) BeforeChange(*this); }
  void DoAfterChange() { if (AfterChange) AfterChange(*this); }
  void SetBit(int bit) noexcept { assigned_.fetch_or(1u << bit, std::memory_order_relaxed); }
  void ClearBits(uint32_t mask) noexcept { assigned_.fetch_and(~mask, std::memory_order_relaxed); }
  void ClearAllBits() noexcept { assigned_.store(0, std::memory_order_relaxed); }

  // Stores `v` at `bit` with the notifications (nothing when already
  // assigned with the same value).
  template <typename T>
  void Put(int bit, std::atomic<T>& field, T v) {
    if (Assigned(bit) && field.load(std::memory_order_relaxed) == v) return;
    DoBeforeChange();
    field.store(v, std::memory_order_relaxed);
    SetBit(bit);
    DoAfterChange();
  }

  // The same kind of options one level up, or nullptr at the top.
  template <typename O>
  static O* ParentOf(const O* o) {
    IQKStanOptions* own = o->owner_;
    if (!own) return nullptr;
    IQKStanOptions* parent = nullptr;
    if (!own->ParentOptions(parent) || !parent) return nullptr;
    return O::KindOf(parent);
  }
  // The level whose local value of `bit` is in effect.
  template <typename O>
  static const O* EffectiveLevel(const O* o, int bit) {
    for (int depth = 0; depth < kMaxDepth && !o->Assigned(bit); ++depth) {
      const O* p = ParentOf(o);
      if (!p) break;
      o = p;
    }
    return o;
  }
  template <typename O, typename T>
  static T Inherited(const O* o, int bit, std::atomic<T> O::*field) {
    return (EffectiveLevel(o, bit)->*field).load(std::memory_order_relaxed);
  }
  // The chain from this level up to the top (at most kMaxDepth levels);
  // returns the number of levels.
  template <typename O>
  static int Chain(const O* o, const O** out) {
    int n = 0;
    while (o && n < kMaxDepth) {
      out[n++] = o;
      o = ParentOf(o);
    }
    return n;
  }
  // Guards against a wrongly wired owner chain that loops.
  static constexpr int kMaxDepth = 32;

 private:
  IQKStanOptions* owner_;
  std::atomic<uint32_t> assigned_{0};
};

// ---------------------------------------------------------------------------
// Fetch options
// ---------------------------------------------------------------------------
struct TQKFetchOptionValues {
  TQKFetchMode Mode = fmOnDemand;
  TQKFetchItems Items = QK_ALL_FETCH_ITEMS;
  int32_t RecsMax = -1;
  int32_t RowsetSize = 50;
  TQKFetchItems Cache = QK_ALL_FETCH_ITEMS;
  bool AutoClose = true;
  // RecsMax under fmExactRecsMax (when not negative), else RowsetSize; at least 1.
  int32_t ActualRowsetSize() const noexcept;
};

class TQKFetchOptions : public TQKCustomOptions {
 public:
  enum : int { bMode, bItems, bRecsMax, bRowsetSize, bCache, bAutoClose };
  explicit TQKFetchOptions(IQKStanOptions* owner = nullptr) : TQKCustomOptions(owner) { RestoreDefaults(); }
  static TQKFetchOptions* KindOf(IQKStanOptions* o) { return o->FetchOptions(); }

  TQKFetchMode Mode() const { return Inherited(this, bMode, &TQKFetchOptions::mode_); }
  void SetMode(TQKFetchMode v) { Put(bMode, mode_, v); }
  bool ModeStored() const noexcept { return Assigned(bMode); }
  TQKFetchItems Items() const { return Inherited(this, bItems, &TQKFetchOptions::items_); }
  void SetItems(TQKFetchItems v) { Put(bItems, items_, v); }
  bool ItemsStored() const noexcept { return Assigned(bItems); }
  int32_t RecsMax() const { return Inherited(this, bRecsMax, &TQKFetchOptions::recsMax_); }
  void SetRecsMax(int32_t v) { Put(bRecsMax, recsMax_, v); }
  bool RecsMaxStored() const noexcept { return Assigned(bRecsMax); }
  int32_t RowsetSize() const { return Inherited(this, bRowsetSize, &TQKFetchOptions::rowsetSize_); }
  void SetRowsetSize(int32_t v) { Put(bRowsetSize, rowsetSize_, v); }
  bool RowsetSizeStored() const noexcept { return Assigned(bRowsetSize); }
  TQKFetchItems Cache() const { return Inherited(this, bCache, &TQKFetchOptions::cache_); }
  void SetCache(TQKFetchItems v) { Put(bCache, cache_, v); }
  bool CacheStored() const noexcept { return Assigned(bCache); }
  bool AutoClose() const { return Inherited(this, bAutoClose, &TQKFetchOptions::autoClose_); }
  void SetAutoClose(bool v) { Put(bAutoClose, autoClose_, v); }
  bool AutoCloseStored() const noexcept { return Assigned(bAutoClose); }

  int32_t ActualRowsetSize() const { return Snapshot().ActualRowsetSize(); }
  // All effective values, resolved with one walk up the chain.
  TQKFetchOptionValues Snapshot() const;

  void RestoreDefaults() override;
  void Assign(const TQKCustomOptions& source) override;
  const char* ClassName() const noexcept override { return "TQKFetchOptions"; }
  std::unique_ptr<TQKCustomOptions> NewDefault() const override {
    return std::make_unique<TQKFetchOptions>();
  }
  std::string ToText() const override;
  void SetPropText(std::string_view name, std::string_view value) override;

 private:
  std::atomic<TQKFetchMode> mode_;
  std::atomic<TQKFetchItems> items_;
  std::atomic<int32_t> recsMax_;
  std::atomic<int32_t> rowsetSize_;
  std::atomic<TQKFetchItems> cache_;
  std::atomic<bool> autoClose_;
};

// ---------------------------------------------------------------------------
// Map rules
// ---------------------------------------------------------------------------
class TQKMapRules;

// The plain fields of a map rule; -1 (all bits set) means "no limit".
struct TQKMapRuleData {
  int32_t PrecMax = -1, PrecMin = -1, ScaleMax = -1, ScaleMin = -1;
  uint32_t SizeMax = UINT32_MAX, SizeMin = UINT32_MAX;
  TQKDataType SourceDataType = dtUnknown;
  TQKDataType TargetDataType = dtUnknown;
  bool operator==(const TQKMapRuleData&) const noexcept = default;
  // True when a value of this type, size, precision and scale is taken by
  // the rule in the direction given (size 0, negative precision or scale:
  // unknown, passing every limit).
  bool Matches(TQKDataType t, uint32_t size, int32_t prec, int32_t scale,
               TQKMapDirection dir) const noexcept;
};

// One rule: a value of SourceDataType within the limits is presented as
// TargetDataType. Changing a field fires the owning format options' change
// notifications; setting the types to a forbidden pair raises error 19 and
// keeps the old value.
class TQKMapRule {
 public:
  TQKMapRule() = default;
  explicit TQKMapRule(const TQKMapRuleData& d) : d_(d) {}
  TQKMapRule(const TQKMapRule&) = delete;
  TQKMapRule& operator=(const TQKMapRule&) = delete;

  int32_t PrecMax() const { return Data().PrecMax; }
  int32_t PrecMin() const { return Data().PrecMin; }
  int32_t ScaleMax() const { return Data().ScaleMax; }
  int32_t ScaleMin() const { return Data().ScaleMin; }
  uint32_t SizeMax() const { return Data().SizeMax; }
  uint32_t SizeMin() const { return Data().SizeMin; }
  TQKDataType SourceDataType() const { return Data().SourceDataType; }
  TQKDataType TargetDataType() const { return Data().TargetDataType; }
  void SetPrecMax(int32_t v);
  void SetPrecMin(int32_t v);
  void SetScaleMax(int32_t v);
  void SetScaleMin(int32_t v);
  void SetSizeMax(uint32_t v);
  void SetSizeMin(uint32_t v);
  void SetSourceDataType(TQKDataType v);
  void SetTargetDataType(TQKDataType v);

  // All fields at once (checked like the type setters).
  TQKMapRuleData Data() const;
  void SetData(const TQKMapRuleData& d);
  // "dtFmtBCD -> dtDouble", or "TQKMapRule" while both types are dtUnknown.
  std::string DisplayName() const;
  TQKMapRules* Collection() const noexcept { return collection_; }

 private:
  friend class TQKMapRules;
  void Change(const TQKMapRuleData& d, bool checkTypes);
  TQKMapRules* collection_ = nullptr;
  TQKMapRuleData d_;
};

// The ordered collection of map rules. Owned by a format options object (or
// free-standing, owner nullptr).
class TQKMapRules {
 public:
  explicit TQKMapRules(TQKFormatOptions* owner = nullptr) noexcept : owner_(owner) {}
  TQKMapRules(const TQKMapRules&) = delete;
  TQKMapRules& operator=(const TQKMapRules&) = delete;

  TQKFormatOptions* Owner() const noexcept { return owner_; }
  int Count() const;
  // The rule at `index` (std::out_of_range when there is none).
  TQKMapRule& Items(int index);
  const TQKMapRule& Items(int index) const;
  // Appends a rule; with `d` its fields are set (and checked) at once.
  TQKMapRule& Add();
  TQKMapRule& Add(const TQKMapRuleData& d);
  TQKMapRule& Add(TQKDataType source, TQKDataType target);
  void Delete(int index);
  void Clear();
  // Replaces the rules with copies of `source`'s.
  void Assign(const TQKMapRules& source);
  std::vector<TQKMapRuleData> Items() const;
  // The target (or, target-to-source, the source) type of the first rule
  // that takes the value; `t` itself when none does.
  TQKDataType Resolve(TQKDataType t, uint32_t size, int32_t prec, int32_t scale,
                      TQKMapDirection dir) const;

 private:
  friend class TQKMapRule;
  friend class TQKFormatOptions;
  void Notify(bool before);
  void ReplaceNoNotify(std::vector<TQKMapRuleData> items);
  TQKFormatOptions* owner_;
  mutable std::mutex lock_;
  std::vector<std::unique_ptr<TQKMapRule>> items_;
};

// ---------------------------------------------------------------------------
// Format options
// ---------------------------------------------------------------------------
struct TQKFormatOptionValues {
  // The effective map rules (those of the level that owns them); valid while
  // the options tree lives.
  const TQKMapRules* MapRules = nullptr;
  bool StrsEmpty2Null = true;
  bool StrsTrim = false;
  bool StrsDivLen2 = false;
  uint32_t MaxStringSize = 8192;
  int32_t MaxBcdPrecision = 18;
  int32_t MaxBcdScale = 4;
  int32_t InlineDataSize = -1;

  TQKDataType ResolveDataType(TQKDataType t, uint32_t size, int32_t prec, int32_t scale,
                              TQKMapDirection dir) const;
  TQKFieldTypeDesc FieldTypeOf(TQKDataType t, TQKDataAttributes attrs, uint32_t size,
                               int32_t prec, int32_t scale) const noexcept;
};

// Parameter type resolution result.
struct TQKParamTypeDesc {
  TQKDataType DataType = dtUnknown;
  TQKDataAttributes Attrs;
  TQKFieldType FieldType = ftUnknown;
  uint32_t Size = 0;
  int32_t Precision = 0;
};

class TQKFormatOptions : public TQKCustomOptions {
 public:
  enum : int {
    bMapRules, bStrsEmpty2Null, bStrsTrim, bStrsDivLen2, bMaxStringSize, bMaxBcdPrecision,
    bMaxBcdScale, bInlineDataSize
  };
  explicit TQKFormatOptions(IQKStanOptions* owner = nullptr) : TQKCustomOptions(owner), rules_(this) {
    RestoreDefaults();
  }
  static TQKFormatOptions* KindOf(IQKStanOptions* o) { return o->FormatOptions(); }

  // This level has its own map rules (reads the bit itself).
  bool OwnMapRules() const noexcept { return Assigned(bMapRules); }
  // True copies the parent's current rules here; false drops the local
  // rules (when there is a parent) and inherits again.
  void SetOwnMapRules(bool v);
  // The effective rules (inherited on bit 0). Editing them edits the rules of
  // the level that owns them.
  TQKMapRules& MapRules();
  const TQKMapRules& MapRules() const;
  // The rules of this level, inherited or not.
  TQKMapRules& LocalMapRules() noexcept { return rules_; }
  // Replaces the local rules with a copy and owns them.
  void SetMapRules(const TQKMapRules& v);
  bool MapRulesStored() const noexcept { return Assigned(bMapRules); }

  bool StrsEmpty2Null() const { return Inherited(this, bStrsEmpty2Null, &TQKFormatOptions::strsEmpty2Null_); }
  void SetStrsEmpty2Null(bool v) { Put(bStrsEmpty2Null, strsEmpty2Null_, v); }
  bool StrsEmpty2NullStored() const noexcept { return Assigned(bStrsEmpty2Null); }
  bool StrsTrim() const { return Inherited(this, bStrsTrim, &TQKFormatOptions::strsTrim_); }
  void SetStrsTrim(bool v) { Put(bStrsTrim, strsTrim_, v); }
  bool StrsTrimStored() const noexcept { return Assigned(bStrsTrim); }
  bool StrsDivLen2() const { return Inherited(this, bStrsDivLen2, &TQKFormatOptions::strsDivLen2_); }
  void SetStrsDivLen2(bool v) { Put(bStrsDivLen2, strsDivLen2_, v); }
  bool StrsDivLen2Stored() const noexcept { return Assigned(bStrsDivLen2); }
  uint32_t MaxStringSize() const { return Inherited(this, bMaxStringSize, &TQKFormatOptions::maxStringSize_); }
  void SetMaxStringSize(uint32_t v) { Put(bMaxStringSize, maxStringSize_, v); }
  bool MaxStringSizeStored() const noexcept { return Assigned(bMaxStringSize); }
  int32_t MaxBcdPrecision() const { return Inherited(this, bMaxBcdPrecision, &TQKFormatOptions::maxBcdPrecision_); }
  void SetMaxBcdPrecision(int32_t v) { Put(bMaxBcdPrecision, maxBcdPrecision_, v); }
  bool MaxBcdPrecisionStored() const noexcept { return Assigned(bMaxBcdPrecision); }
  int32_t MaxBcdScale() const { return Inherited(this, bMaxBcdScale, &TQKFormatOptions::maxBcdScale_); }
  void SetMaxBcdScale(int32_t v) { Put(bMaxBcdScale, maxBcdScale_, v); }
  bool MaxBcdScaleStored() const noexcept { return Assigned(bMaxBcdScale); }
  int32_t InlineDataSize() const { return Inherited(this, bInlineDataSize, &TQKFormatOptions::inlineDataSize_); }
  void SetInlineDataSize(int32_t v) { Put(bInlineDataSize, inlineDataSize_, v); }
  bool InlineDataSizeStored() const noexcept { return Assigned(bInlineDataSize); }

  TQKFormatOptionValues Snapshot() const;

  // Map rule resolution with the effective rules.
  TQKDataType ResolveDataType(TQKDataType t, uint32_t size, int32_t prec, int32_t scale,
                              TQKMapDirection dir) const;
  // The dataset field type of a column (reads MaxStringSize, MaxBcdPrecision
  // and MaxBcdScale).
  TQKFieldTypeDesc FieldTypeOf(TQKDataType t, TQKDataAttributes attrs, uint32_t size,
                               int32_t prec, int32_t scale) const;
  // Parameter type resolution: field type -> library type (the hint wins for
  // dtWideHMemo, dtHBFile and dtDateTimeStamp), the map rules in `dir`, and
  // back to a field type.
  TQKParamTypeDesc ResolveParamType(TQKFieldType ft, TQKDataType hint, TQKMapDirection dir,
                                    int32_t precision, uint32_t size) const;

  // Value conversion (see nzQKStanConvert.h); reads none of the options.
  void ConvertValue(TQKDataType srcType, TQKDataType dstType, const void* src, size_t srcLen,
                    void*& dst, size_t dstCapacity, size_t& dstLen,
                    const TQKFormatSettings& fs = QKDefaultFormatSettings()) const;

  void RestoreDefaults() override;
  void Assign(const TQKCustomOptions& source) override;
  const char* ClassName() const noexcept override { return "TQKFormatOptions"; }
  std::unique_ptr<TQKCustomOptions> NewDefault() const override {
    return std::make_unique<TQKFormatOptions>();
  }
  std::string ToText() const override;
  void SetPropText(std::string_view name, std::string_view value) override;

 private:
  friend class TQKMapRules;
  const TQKFormatOptions* RulesLevel() const { return EffectiveLevel(this, bMapRules); }
  TQKMapRules rules_;
  std::atomic<bool> strsEmpty2Null_;
  std::atomic<bool> strsTrim_;
  std::atomic<bool> strsDivLen2_;
  std::atomic<uint32_t> maxStringSize_;
  std::atomic<int32_t> maxBcdPrecision_;
  std::atomic<int32_t> maxBcdScale_;
  std::atomic<int32_t> inlineDataSize_;
};

// ---------------------------------------------------------------------------
// Update options
// ---------------------------------------------------------------------------
struct TQKUpdateOptionValues {
  bool EnableDelete = true;
  bool EnableInsert = true;
  bool EnableUpdate = true;
  bool UpdateChangedFields = true;
  TQKUpdateMode UpdateMode = upWhereAll;
  TQKLockMode LockMode = lmRely;
  TQKLockPoint LockPoint = lpDeferred;
  bool LockWait = false;
  bool AutoRefresh = true;
  bool CountUpdatedRecords = true;
  bool CacheUpdateCommands = false;
  bool UseProviderFlags = true;
  bool ReadOnly() const noexcept { return !EnableDelete && !EnableInsert && !EnableUpdate; }
  bool FastUpdates() const noexcept {
    return !UpdateChangedFields && UpdateMode == upWhereKeyOnly && LockMode == lmRely &&
           !AutoRefresh && CacheUpdateCommands;
  }
};

class TQKUpdateOptions : public TQKCustomOptions {
 public:
  enum : int {
    bEnableDelete, bEnableInsert, bEnableUpdate, bUpdateChangedFields, bUpdateMode, bLockMode,
    bLockPoint, bLockWait, bAutoRefresh, bCountUpdatedRecords, bCacheUpdateCommands,
    bUseProviderFlags
  };
  explicit TQKUpdateOptions(IQKStanOptions* owner = nullptr) : TQKCustomOptions(owner) { RestoreDefaults(); }
  static TQKUpdateOptions* KindOf(IQKStanOptions* o) { return o->UpdateOptions(); }

#define QK_UPDATE_PROP(T, Name, field)                                                 \
  T Name() const { return Inherited(this, b##Name, &TQKUpdateOptions::field); }         \
  void Set##Name(T v) { Put(b##Name, field, v); }                                      \
  bool Name##Stored() const noexcept { return Assigned(b##Name); }
  QK_UPDATE_PROP(bool, EnableDelete, enableDelete_)
  QK_UPDATE_PROP(bool, EnableInsert, enableInsert_)
  QK_UPDATE_PROP(bool, EnableUpdate, enableUpdate_)
  QK_UPDATE_PROP(bool, UpdateChangedFields, updateChangedFields_)
  QK_UPDATE_PROP(TQKUpdateMode, UpdateMode, updateMode_)
  QK_UPDATE_PROP(TQKLockMode, LockMode, lockMode_)
  QK_UPDATE_PROP(TQKLockPoint, LockPoint, lockPoint_)
  QK_UPDATE_PROP(bool, LockWait, lockWait_)
  QK_UPDATE_PROP(bool, AutoRefresh, autoRefresh_)
  QK_UPDATE_PROP(bool, CountUpdatedRecords, countUpdatedRecords_)
  QK_UPDATE_PROP(bool, CacheUpdateCommands, cacheUpdateCommands_)
  QK_UPDATE_PROP(bool, UseProviderFlags, useProviderFlags_)
#undef QK_UPDATE_PROP

  // True when nothing may be deleted, inserted or updated; writing v sets
  // the three Enable* properties to !v.
  bool ReadOnly() const;
  void SetReadOnly(bool v);
  // The fastest update settings. Writing false puts the five affected local
  // values back to their defaults and clears their bits without
  // notifications, so they inherit again.
  bool FastUpdates() const;
  void SetFastUpdates(bool v);

  TQKUpdateOptionValues Snapshot() const;

  void RestoreDefaults() override;
  void Assign(const TQKCustomOptions& source) override;
  const char* ClassName() const noexcept override { return "TQKUpdateOptions"; }
  std::unique_ptr<TQKCustomOptions> NewDefault() const override {
    return std::make_unique<TQKUpdateOptions>();
  }
  std::string ToText() const override;
  void SetPropText(std::string_view name, std::string_view value) override;

 private:
  std::atomic<bool> enableDelete_, enableInsert_, enableUpdate_, updateChangedFields_;
  std::atomic<TQKUpdateMode> updateMode_;
  std::atomic<TQKLockMode> lockMode_;
  std::atomic<TQKLockPoint> lockPoint_;
  std::atomic<bool> lockWait_, autoRefresh_, countUpdatedRecords_, cacheUpdateCommands_,
      useProviderFlags_;
};

// ---------------------------------------------------------------------------
// Resource options
// ---------------------------------------------------------------------------
struct TQKResourceOptionValues {
  bool ParamCreate = true;
  bool MacroCreate = true;
  bool Disconnectable = false;
  TQKStanAsyncMode AsyncCmdMode = amBlocking;
  uint32_t AsyncCmdTimeout = UINT32_MAX;
  // Top resource options only; -1 (unlimited) for command-level options.
  int32_t MaxCursors = -1;
};

class TQKResourceOptions : public TQKCustomOptions {
 public:
  enum : int { bParamCreate, bMacroCreate, bDisconnectable, bMaxCursors, bAsyncCmdMode, bAsyncCmdTimeout };
  explicit TQKResourceOptions(IQKStanOptions* owner = nullptr) : TQKCustomOptions(owner) { RestoreDefaults(); }
  static TQKResourceOptions* KindOf(IQKStanOptions* o) { return o->ResourceOptions(); }

  bool ParamCreate() const { return Inherited(this, bParamCreate, &TQKResourceOptions::paramCreate_); }
  void SetParamCreate(bool v) { Put(bParamCreate, paramCreate_, v); }
  bool ParamCreateStored() const noexcept { return Assigned(bParamCreate); }
  bool MacroCreate() const { return Inherited(this, bMacroCreate, &TQKResourceOptions::macroCreate_); }
  void SetMacroCreate(bool v) { Put(bMacroCreate, macroCreate_, v); }
  bool MacroCreateStored() const noexcept { return Assigned(bMacroCreate); }
  bool Disconnectable() const { return Inherited(this, bDisconnectable, &TQKResourceOptions::disconnectable_); }
  void SetDisconnectable(bool v) { Put(bDisconnectable, disconnectable_, v); }
  bool DisconnectableStored() const noexcept { return Assigned(bDisconnectable); }
  TQKStanAsyncMode AsyncCmdMode() const { return Inherited(this, bAsyncCmdMode, &TQKResourceOptions::asyncCmdMode_); }
  void SetAsyncCmdMode(TQKStanAsyncMode v) { Put(bAsyncCmdMode, asyncCmdMode_, v); }
  bool AsyncCmdModeStored() const noexcept { return Assigned(bAsyncCmdMode); }
  // Milliseconds; UINT32_MAX (all bits set) is no timeout.
  uint32_t AsyncCmdTimeout() const { return Inherited(this, bAsyncCmdTimeout, &TQKResourceOptions::asyncCmdTimeout_); }
  void SetAsyncCmdTimeout(uint32_t v) { Put(bAsyncCmdTimeout, asyncCmdTimeout_, v); }
  bool AsyncCmdTimeoutStored() const noexcept { return Assigned(bAsyncCmdTimeout); }

  bool IsTop() const noexcept { return top_; }
  TQKResourceOptionValues Snapshot() const;

  void RestoreDefaults() override;
  void Assign(const TQKCustomOptions& source) override;
  const char* ClassName() const noexcept override { return "TQKResourceOptions"; }
  std::unique_ptr<TQKCustomOptions> NewDefault() const override {
    return std::unique_ptr<TQKCustomOptions>(new TQKResourceOptions(nullptr, top_));
  }
  std::string ToText() const override;
  void SetPropText(std::string_view name, std::string_view value) override;

 protected:
  TQKResourceOptions(IQKStanOptions* owner, bool top) : TQKCustomOptions(owner), top_(top) { RestoreDefaults(); }
  std::atomic<int32_t> maxCursors_;  // used by the top options only

 private:
  bool top_ = false;
  std::atomic<bool> paramCreate_, macroCreate_, disconnectable_;
  std::atomic<TQKStanAsyncMode> asyncCmdMode_;
  std::atomic<uint32_t> asyncCmdTimeout_;
};

// Resource options of the manager and connection levels.
class TQKTopResourceOptions : public TQKResourceOptions {
 public:
  explicit TQKTopResourceOptions(IQKStanOptions* owner = nullptr) : TQKResourceOptions(owner, true) {}
  // The most commands a connection keeps open; -1 is unlimited. Reading it
  // through a parent whose resource options are not top options raises
  // EQKInvalidCast.
  int32_t MaxCursors() const;
  void SetMaxCursors(int32_t v) { Put(bMaxCursors, maxCursors_, v); }
  bool MaxCursorsStored() const noexcept { return Assigned(bMaxCursors); }
  const char* ClassName() const noexcept override { return "TQKTopResourceOptions"; }
  std::unique_ptr<TQKCustomOptions> NewDefault() const override {
    return std::make_unique<TQKTopResourceOptions>();
  }
};

// ---------------------------------------------------------------------------
// Transaction options (not inherited; one per connection)
// ---------------------------------------------------------------------------
class TQKTxOptions {
 public:
  enum : uint8_t { cbAutoCommit = 1, cbIsolation = 2 };
  TQKTxOptions() = default;
  TQKTxOptions(const TQKTxOptions&) = delete;
  TQKTxOptions& operator=(const TQKTxOptions&) = delete;

  TQKTxDisconnectAction DisconnectAction() const noexcept { return disconnectAction_.load(std::memory_order_relaxed); }
  void SetDisconnectAction(TQKTxDisconnectAction v) noexcept { disconnectAction_.store(v, std::memory_order_relaxed); }
  bool AutoCommit() const noexcept { return autoCommit_.load(std::memory_order_relaxed); }
  void SetAutoCommit(bool v) noexcept;
  TQKTxIsolation Isolation() const noexcept { return isolation_.load(std::memory_order_relaxed); }
  void SetIsolation(TQKTxIsolation v) noexcept;
  // "DirtyRead", "ReadCommited", "RepeatableRead", "Serializible" (any case);
  // another name changes nothing and returns false.
  bool SetIsolationName(std::string_view name) noexcept;

  // Bit 0: AutoCommit changed; bit 1: Isolation changed. The connection
  // clears it after applying the changes.
  uint8_t Changed() const noexcept { return changed_.load(std::memory_order_relaxed); }
  void ClearChanged() noexcept { changed_.store(0, std::memory_order_relaxed); }

  void Assign(const TQKTxOptions& source) noexcept;
  std::string ToText() const;
  void SetPropText(std::string_view name, std::string_view value);

 private:
  std::atomic<TQKTxDisconnectAction> disconnectAction_{xdRollback};
  std::atomic<bool> autoCommit_{true};
  std::atomic<TQKTxIsolation> isolation_{xiReadCommitted};
  std::atomic<uint8_t> changed_{0};
};

// Names of the enumeration values ("fmOnDemand", ...).
std::string_view QKFetchModeName(TQKFetchMode v) noexcept;
std::string_view QKUpdateModeName(TQKUpdateMode v) noexcept;
std::string_view QKLockModeName(TQKLockMode v) noexcept;
std::string_view QKLockPointName(TQKLockPoint v) noexcept;
std::string_view QKAsyncModeName(TQKStanAsyncMode v) noexcept;
std::string_view QKTxDisconnectActionName(TQKTxDisconnectAction v) noexcept;
std::string_view QKTxIsolationName(TQKTxIsolation v) noexcept;
// "dtInt32" -> dtInt32; false for an unknown name.
bool QKDataTypeFromName(std::string_view name, TQKDataType& out) noexcept;

}  // namespace qk
