// Shared data types, interface identifiers and the reference-counted
// interface machinery that every layer of the library builds on.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qk {

// ---------------------------------------------------------------------------
// Data types, attributes and options
// ---------------------------------------------------------------------------

enum class TQKDataType : uint8_t {
  dtUnknown = 0, dtBoolean, dtSByte, dtInt16, dtInt32, dtInt64, dtByte, dtUInt16,
  dtUInt32, dtUInt64, dtDouble, dtCurrency, dtBCD, dtFmtBCD, dtDateTime, dtTime,
  dtDate, dtDateTimeStamp, dtAnsiString, dtWideString, dtByteString, dtBlob,
  dtMemo, dtWideMemo, dtHBlob, dtHMemo, dtWideHMemo, dtHBFile, dtRowSetRef,
  dtCursorRef, dtRowRef, dtArrayRef, dtParentRowRef, dtGUID, dtObject
};
inline constexpr int QK_DATA_TYPE_COUNT = 35;
using enum TQKDataType;

// Fixed width in bytes of a value of the type (0 = variable). dtObject is a
// pointer-sized slot.
int QKDataTypeWidth(TQKDataType t) noexcept;
// "dtInt32" etc.
std::string_view QKDataTypeName(TQKDataType t) noexcept;
bool QKIsStringType(TQKDataType t) noexcept;     // 18-20
bool QKIsBlobType(TQKDataType t) noexcept;       // 21-27
bool QKIsHandleBlobType(TQKDataType t) noexcept; // 24-27
bool QKIsSearchableType(TQKDataType t) noexcept; // not 21-32
bool QKIsIntegerType(TQKDataType t) noexcept;    // dtSByte..dtUInt64
bool QKIsWideType(TQKDataType t) noexcept;       // wide string / memos

// A small bit set over an enumeration whose ordinals are the bit numbers.
template <typename E, typename Bits>
class TQKSet {
 public:
  constexpr TQKSet() noexcept = default;
  constexpr TQKSet(std::initializer_list<E> l) noexcept {
    for (E e : l) Include(e);
  }
  static constexpr TQKSet FromBits(Bits b) noexcept { TQKSet s; s.bits_ = b; return s; }
  constexpr bool Has(E e) const noexcept { return (bits_ >> static_cast<unsigned>(e)) & 1u; }
  constexpr TQKSet& Include(E e) noexcept { bits_ |= Bits(Bits(1) << static_cast<unsigned>(e)); return *this; }
  constexpr TQKSet& Exclude(E e) noexcept { bits_ &= Bits(~(Bits(1) << static_cast<unsigned>(e))); return *this; }
  constexpr Bits ToBits() const noexcept { return bits_; }
  constexpr bool Empty() const noexcept { return bits_ == 0; }
  constexpr TQKSet operator|(TQKSet o) const noexcept { return FromBits(Bits(bits_ | o.bits_)); }
  constexpr TQKSet operator&(TQKSet o) const noexcept { return FromBits(Bits(bits_ & o.bits_)); }
  constexpr bool operator==(const TQKSet&) const noexcept = default;

 private:
  Bits bits_ = 0;
};

enum class TQKDataAttribute : uint8_t {
  caSearchable, caAllowNull, caFixedLen, caBlobData, caReadOnly, caAutoInc,
  caROWID, caDefault, caRowVersion, caInternal, caCalculated, caVolatile, caUnnamed
};
using enum TQKDataAttribute;
using TQKDataAttributes = TQKSet<TQKDataAttribute, uint16_t>;

enum class TQKDataOption : uint8_t {
  coAllowNull, coUnique, coReadOnly, coInUpdate, coInWhere, coInKey,
  coAfterInsChanged, coAfterUpdChanged
};
using enum TQKDataOption;
using TQKDataOptions = TQKSet<TQKDataOption, uint8_t>;

enum class TQKErrorAction : uint8_t {
  eaFail, eaSkip, eaRetry, eaApplied, eaDefault, eaExitSuccess, eaExitFailure
};
using enum TQKErrorAction;

enum class TQKExpressionOption : uint8_t { ekNoCase, ekPartial };
using enum TQKExpressionOption;
using TQKExpressionOptions = TQKSet<TQKExpressionOption, uint8_t>;

enum class TQKStanAsyncMode : uint8_t { amBlocking, amNonBlocking, amCancelDialog, amAsync };
using enum TQKStanAsyncMode;

// Field data types of the dataset layer. Shared by the library's dataset
// components, parameters and the speed tester's neutral dataset interface.
enum class TQKFieldType : uint8_t {
  ftUnknown, ftString, ftSmallint, ftInteger, ftWord, ftBoolean, ftFloat,
  ftCurrency, ftBCD, ftDate, ftTime, ftDateTime, ftBytes, ftVarBytes, ftAutoInc,
  ftBlob, ftMemo, ftGraphic, ftFmtMemo, ftParadoxOle, ftDBaseOle, ftTypedBinary,
  ftCursor, ftFixedChar, ftWideString, ftLargeint, ftADT, ftArray, ftReference,
  ftDataSet, ftOraBlob, ftOraClob, ftVariant, ftInterface, ftIDispatch, ftGuid,
  ftTimeStamp, ftFMTBcd
};
using enum TQKFieldType;
std::string_view QKFieldTypeName(TQKFieldType t) noexcept;
bool QKIsBlobFieldType(TQKFieldType t) noexcept;

// Parameter directions.
enum class TQKParamType : uint8_t { ptUnknown, ptInput, ptOutput, ptInputOutput, ptResult };
using enum TQKParamType;

// ---------------------------------------------------------------------------
// Fixed-size value records
// ---------------------------------------------------------------------------

// Packed decimal: precision, sign (bit 7) and scale (bits 0-5), then up to 64
// decimal digits two per byte, the first digit in the high nibble.
struct TQKBcd {
  uint8_t precision = 0;
  uint8_t signScale = 0;
  uint8_t digits[32] = {};

  static constexpr int MaxDigits = 64;
  bool Negative() const noexcept { return signScale & 0x80; }
  int Scale() const noexcept { return signScale & 0x3F; }
  int Digit(int i) const noexcept { return (i & 1) ? digits[i >> 1] & 0x0F : digits[i >> 1] >> 4; }
  void SetDigit(int i, int d) noexcept {
    uint8_t& b = digits[i >> 1];
    b = (i & 1) ? uint8_t((b & 0xF0) | d) : uint8_t((b & 0x0F) | (d << 4));
  }
};
static_assert(sizeof(TQKBcd) == 34);

// Time stamp record; fraction is milliseconds.
struct TQKTimeStamp {
  int16_t year = 0;
  uint16_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
  uint32_t fraction = 0;
  bool operator==(const TQKTimeStamp&) const noexcept = default;
};
static_assert(sizeof(TQKTimeStamp) == 16);

// 16-byte GUID with the braced text form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.
struct TQKGUID {
  uint32_t d1 = 0;
  uint16_t d2 = 0, d3 = 0;
  uint8_t d4[8] = {};

  constexpr bool operator==(const TQKGUID& o) const noexcept {
    if (d1 != o.d1 || d2 != o.d2 || d3 != o.d3) return false;
    for (int i = 0; i < 8; ++i)
      if (d4[i] != o.d4[i]) return false;
    return true;
  }
  constexpr bool operator<(const TQKGUID& o) const noexcept {
    if (d1 != o.d1) return d1 < o.d1;
    if (d2 != o.d2) return d2 < o.d2;
    if (d3 != o.d3) return d3 < o.d3;
    for (int i = 0; i < 8; ++i)
      if (d4[i] != o.d4[i]) return d4[i] < o.d4[i];
    return false;
  }
  bool IsNull() const noexcept { return *this == TQKGUID{}; }
  std::string ToString() const;                           // 38 characters, upper case
  static bool TryParse(std::string_view s, TQKGUID& out) noexcept;  // braced form
};

// The library's identifier family {3E9B315B-F456-4175-A864-B2573C4A2nnn}:
// `last` holds the last four hexadecimal digits, e.g. 0x2001.
constexpr TQKGUID QKLibraryGUID(uint16_t last) noexcept {
  return TQKGUID{0x3E9B315Bu, 0xF456, 0x4175,
                 {0xA8, 0x64, 0xB2, 0x57, 0x3C, 0x4A, uint8_t(last >> 8), uint8_t(last & 0xFF)}};
}

// ---------------------------------------------------------------------------
// Reference-counted interfaces
// ---------------------------------------------------------------------------

// Root of every interface. Implementations inherit it virtually (through
// TQKComObject) so that one object has one reference count however many
// interfaces it implements.
struct IQKUnknown {
  // Pointer to the sub-object implementing the interface `iid`, or nullptr.
  // Does not add a reference.
  virtual void* QueryInterface(const TQKGUID& iid) noexcept = 0;
  virtual int32_t AddRef() noexcept = 0;
  virtual int32_t Release() noexcept = 0;

 protected:
  virtual ~IQKUnknown() = default;
};

// Declares an interface's identifier inside its struct.
#define QK_INTERFACE_ID(last) static constexpr ::qk::TQKGUID IID = ::qk::QKLibraryGUID(last)

// Intrusive smart pointer over any type with AddRef/Release.
template <typename T>
class TQKPtr {
 public:
  TQKPtr() noexcept = default;
  TQKPtr(std::nullptr_t) noexcept {}
  explicit TQKPtr(T* p, bool addRef = true) noexcept : p_(p) {
    if (p_ && addRef) p_->AddRef();
  }
  TQKPtr(const TQKPtr& o) noexcept : p_(o.p_) { if (p_) p_->AddRef(); }
  TQKPtr(TQKPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  TQKPtr(const TQKPtr<U>& o) noexcept : p_(o.Get()) { if (p_) p_->AddRef(); }
  ~TQKPtr() { if (p_) p_->Release(); }
  TQKPtr& operator=(const TQKPtr& o) noexcept { TQKPtr(o).Swap(*this); return *this; }
  TQKPtr& operator=(TQKPtr&& o) noexcept { TQKPtr(std::move(o)).Swap(*this); return *this; }
  TQKPtr& operator=(std::nullptr_t) noexcept { Reset(); return *this; }

  void Reset() noexcept { if (p_) std::exchange(p_, nullptr)->Release(); }
  void Swap(TQKPtr& o) noexcept { std::swap(p_, o.p_); }
  T* Get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  T* Detach() noexcept { return std::exchange(p_, nullptr); }
  bool operator==(const TQKPtr& o) const noexcept { return p_ == o.p_; }
  bool operator==(std::nullptr_t) const noexcept { return p_ == nullptr; }

 private:
  T* p_ = nullptr;
};

template <typename T, typename... A>
TQKPtr<T> QKMake(A&&... a) {
  return TQKPtr<T>(new T(std::forward<A>(a)...));
}

// Interface query by identifier: TQKPtr<IQKStanObject> o = QKSupports<IQKStanObject>(x).
template <typename I, typename P>
TQKPtr<I> QKSupports(P* p) noexcept {
  if (!p) return {};
  void* r = static_cast<IQKUnknown*>(p)->QueryInterface(I::IID);
  return TQKPtr<I>(static_cast<I*>(r));
}
template <typename I, typename P>
TQKPtr<I> QKSupports(const TQKPtr<P>& p) noexcept { return QKSupports<I>(p.Get()); }

// Reference-counted base of every factory-made object. Can be constructed
// directly too. The count starts at 0; the first TQKPtr takes it to 1.
class TQKComObject : public virtual IQKUnknown {
 public:
  TQKComObject() noexcept;
  TQKComObject(const TQKComObject&) = delete;
  TQKComObject& operator=(const TQKComObject&) = delete;

  void* QueryInterface(const TQKGUID& iid) noexcept override;
  int32_t AddRef() noexcept override { return ObjAddRef(1); }
  int32_t Release() noexcept override { return ObjRelease(1); }
  int32_t ObjAddRef(int32_t n) noexcept;
  int32_t ObjRelease(int32_t n) noexcept;
  // Adds a reference only while the object is alive (count above 0): lists
  // that hold objects without counting them use it to take a reference to an
  // entry that may be going away at that moment.
  bool ObjTryAddRef() noexcept;
  int32_t RefCount() const noexcept { return refs_.load(std::memory_order_acquire); }
  // Class name used in object names and messages.
  virtual std::string ClassName() const;

 protected:
  ~TQKComObject() override;

 private:
  std::atomic<int32_t> refs_{0};
};

// Inside a QueryInterface override: answer for interface I.
#define QK_QI(I) \
  if (iid == I::IID) return static_cast<I*>(this)

// ---------------------------------------------------------------------------
// The library's core interfaces
// ---------------------------------------------------------------------------

struct IQKStanObject : virtual IQKUnknown {
  QK_INTERFACE_ID(0x2001);
  virtual std::string ObjectName() = 0;
  virtual TQKPtr<IQKStanObject> ParentObject() = 0;
  virtual void TakenFromPool() = 0;
  virtual void ReturnedToPool() = 0;
  virtual void AttachOwner(IQKUnknown* owner, std::string_view role) = 0;
};

struct IQKMoniAdapter : virtual IQKUnknown {
  QK_INTERFACE_ID(0x2006);
};

class EQKError;
// An exception in flight between the raiser and the error handlers. A handler
// may leave it, replace it, or reset it to swallow the error.
struct IQKStanErrorHandler : virtual IQKUnknown {
  QK_INTERFACE_ID(0x2007);
  virtual void HandleError(IQKStanObject* initiator, std::unique_ptr<EQKError>& exception) = 0;
};

// Component-like objects that can be named and owned (the designer model):
// the monitoring proxies use it to name components and walk their owners.
struct IQKComponent {
  virtual ~IQKComponent() = default;
  virtual std::string ComponentName() const = 0;
  virtual std::string ComponentClassName() const = 0;
  virtual IQKComponent* ComponentOwner() const = 0;
  // The component's own IQKUnknown when it is reference counted, else nullptr.
  virtual IQKUnknown* ComponentIntf() { return nullptr; }
  // True for the application object (never a parent in object names).
  virtual bool IsApplication() const { return false; }
  // The component's own monitoring proxy (a TQKMoniAdapterComponentProxy it
  // keeps), or nullptr when it has none. Objects that may outlive the
  // component hold this proxy, never the component: once the component is
  // freed the proxy answers with its last name and no parent.
  virtual IQKStanObject* ComponentProxy() { return nullptr; }
};

// A component calls this first thing in the destructor of its most derived
// class (while its name can still be read): the monitoring proxies that name
// it keep its last name and stop using it, so pooled or asynchronous objects
// that outlive their component never read freed memory. Thread-safe.
void QKComponentFreeing(IQKComponent* component) noexcept;

// Monitoring helper owned by physical connections and commands. Its name is
// the owning component's name when it is attached to a component (the
// component's owner being the parent); otherwise "Class($address)" of the
// object itself, with the non-component owner (or the natural parent) as
// its parent.
class TQKMoniAdapterHelper {
 public:
  TQKMoniAdapterHelper(const TQKComObject* self, IQKStanObject* naturalParent) noexcept
      : self_(self), parent_(naturalParent) {}
  void AttachOwner(IQKUnknown* owner, IQKComponent* ownerComponent, std::string_view role);
  std::string ObjectName() const;
  TQKPtr<IQKStanObject> ParentObject() const;

 private:
  const TQKComObject* self_;
  IQKStanObject* parent_;  // natural parent, not counted (it outlives us)
  TQKPtr<IQKStanObject> ownerObj_;     // the component proxy, when attached to a component
  TQKPtr<IQKStanObject> ownerParent_;  // a non-component owner: the parent
  std::string role_;
};

// A plain reference-counted object naming a component, counted apart from
// it. It is told when the component is freed (QKComponentFreeing clears its
// back pointer) and then answers with the last name it read and no parent,
// so whoever holds it may go on asking safely. Its parent is the owner's own
// proxy when the owner keeps one (never a counted pointer to the owner).
// Thread-safe.
class TQKMoniAdapterComponentProxy : public TQKComObject, public IQKStanObject {
 public:
  explicit TQKMoniAdapterComponentProxy(IQKComponent* c);
  void* QueryInterface(const TQKGUID& iid) noexcept override;
  std::string ObjectName() override;
  TQKPtr<IQKStanObject> ParentObject() override;
  void TakenFromPool() override {}
  void ReturnedToPool() override {}
  void AttachOwner(IQKUnknown*, std::string_view) override {}
  std::string ClassName() const override { return "TQKMoniAdapterComponentProxy"; }

 protected:
  ~TQKMoniAdapterComponentProxy() override;

 private:
  friend void QKComponentFreeing(IQKComponent* component) noexcept;
  IQKComponent* comp_;    // nullptr once the component was freed; guarded by the registry lock
  std::string lastName_;  // the name last read (kept for after the free)
};

// "ClassName($00007F...)" with the address at full pointer width.
std::string QKObjectAddressName(std::string_view className, const void* p);

// ---------------------------------------------------------------------------
// Format settings: locale-dependent text forms are driven by an explicit
// record, never by the process locale.
// ---------------------------------------------------------------------------
struct TQKFormatSettings {
  char decimalSeparator = '.';
  char thousandSeparator = ',';
  char dateSeparator = '-';
  char timeSeparator = ':';
  std::string shortDateFormat = "yyyy/mm/dd";  // '/' stands for dateSeparator
  std::string longTimeFormat = "hh:nn:ss";     // ':' stands for timeSeparator
  std::string shortTimeFormat = "hh:nn";
};
// The process-wide default settings (decimal point, ISO-like dates).
const TQKFormatSettings& QKDefaultFormatSettings() noexcept;
// Replaces the process default (call before worker threads start).
void QKSetDefaultFormatSettings(const TQKFormatSettings& fs);

// ---------------------------------------------------------------------------
// Library-wide state
// ---------------------------------------------------------------------------

// The silent flag: no dialogs, wait cursors or message boxes.
bool QKSilentMode() noexcept;
void QKSetSilentMode(bool v) noexcept;
// True when GUI reactions must not happen: silent mode, or not the main thread.
bool QKGUIDisabled() noexcept;
// The thread that called QKLibraryStart (the GUI thread).
bool QKIsMainThread() noexcept;

// Library start-up and shut-down. Start registers every factory and driver of
// the linked layers (through QKAddStartupHook), sets up the utilities' state
// and marks the calling thread as the main thread; it is idempotent. Shut-down
// runs the hooks' stop parts in reverse order and frees the factories.
void QKLibraryStart();
void QKLibraryStop();
bool QKLibraryStarted() noexcept;

using TQKStartupProc = void (*)();
// Adds a start (and optional stop) routine. Every layer above this one has an
// idempotent registration function (QKDatSRegister, QKPhysRegister, ...) that
// adds its hooks; the program calls those for the layers it links and then
// QKLibraryStart. Hooks added after start run at once. Static initialisers
// are not used: the linker drops them from static libraries.
void QKAddStartupHook(TQKStartupProc start, TQKStartupProc stop = nullptr);

}  // namespace qk
