// Value conversion between library data types, and the scratch buffer each
// command converts its values in.
//
// Raw values are the row-buffer representations of the data types (see
// TQKDataType). Text values are given by a pointer and a length in
// characters (UTF-8 bytes for the 8-bit types, UTF-16 code units for the wide
// ones), binary values by a pointer and a length in bytes. Capacities are in
// bytes.
//
// The conversion routine for a pair of types comes from a 35 x 35 table of
// function pointers; nothing is allocated and no locale is consulted per
// value for numbers (date texts are formatted by the date module). Text forms
// follow an explicit TQKFormatSettings (decimal separator, date formats).
//
// Failures: a forbidden pair raises error 19 "Data type conversion is not
// supported" ([Qorvik][Stan]) before anything is written. A text that cannot
// be read as the target type, a number that does not fit the target (other
// than narrowing between integer types, which keeps the low-order bytes), an
// invalid date, and a formatted number, date or GUID that does not fit the
// target capacity raise EQKConvertError; the target is then unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "stan/nzQKStanIntf.h"

namespace qk {

// Converts one value.
//  - src == nullptr is a size query: dstLen receives the longest result (in
//    characters for text targets) and nothing is written.
//  - dst == nullptr with a text target measures only: dstLen receives the
//    length of the result.
//  - When the target shares the source (same type, BCD <-> FmtBCD, compatible
//    texts and binaries) `dst` is set to `src` and nothing is copied.
//  - Otherwise the result is written to dst, never more than dstCapacity
//    bytes. Texts get a terminating NUL when there is room for it; dstLen is
//    the length without the terminator. Texts converted between UTF-8 and
//    UTF-16 are cut to the capacity at a character boundary.
// Source and target may be the same memory.
void QKConvertValue(TQKDataType srcType, TQKDataType dstType, const void* src, size_t srcLen,
                    void*& dst, size_t dstCapacity, size_t& dstLen,
                    const TQKFormatSettings& fs = QKDefaultFormatSettings());

// A conversion chosen once for a pair of types (for example per column) and
// run for every value. For raises error 19 for a forbidden pair.
class TQKConvertPlan {
 public:
  struct Call {
    const void* src;
    size_t srcLen;
    void** dst;
    size_t cap;
    size_t* dstLen;
    const TQKFormatSettings* fs;
  };
  using Proc = void (*)(Call&);

  static TQKConvertPlan For(TQKDataType srcType, TQKDataType dstType);
  TQKDataType SourceType() const noexcept { return src_; }
  TQKDataType TargetType() const noexcept { return dst_; }
  void Run(const void* src, size_t srcLen, void*& dst, size_t dstCapacity, size_t& dstLen,
           const TQKFormatSettings& fs = QKDefaultFormatSettings()) const {
    if (!proc_) {  // same type: shared
      dstLen = srcLen;
      if (src) dst = const_cast<void*>(src);
      return;
    }
    dstLen = size_t(width_);
    Call c{src, srcLen, &dst, dstCapacity, &dstLen, &fs};
    proc_(c);
  }

 private:
  TQKDataType src_ = dtUnknown, dst_ = dtUnknown;
  int width_ = 0;
  Proc proc_ = nullptr;
};

// The longest text (in characters) a value of type `t` converts to; 0 for
// types that have no text form of their own.
size_t QKMaxTextLength(TQKDataType t, const TQKFormatSettings& fs = QKDefaultFormatSettings());

// Display forms with exactly two decimals ("1234.50"): for showing values
// only, never for data paths, which use round-trip texts.
std::string QKFloatToDisplayText(double v, const TQKFormatSettings& fs = QKDefaultFormatSettings());
std::string QKCurrencyToDisplayText(int64_t tenThousandths,
                                    const TQKFormatSettings& fs = QKDefaultFormatSettings());

// A reusable scratch block for in-place conversion. Grows only.
class TQKFormatConversionBuffer {
 public:
  static constexpr size_t DefaultCapacity = 134;  // the longest decimal text in UTF-16

  TQKFormatConversionBuffer() noexcept = default;
  TQKFormatConversionBuffer(const TQKFormatConversionBuffer&) = delete;
  TQKFormatConversionBuffer& operator=(const TQKFormatConversionBuffer&) = delete;
  ~TQKFormatConversionBuffer() { Reset(); }

  // Makes room for a value of `size` (characters or bytes) converted from
  // srcType to dstType and returns the block; outSize = size. The bytes
  // needed are the size, doubled when either type is a wide text, tripled
  // for wide text turned into 8-bit text (UTF-8 takes up to three bytes per
  // UTF-16 unit); the capacity becomes needed + 2 when that is more. The
  // content is kept when the block grows.
  void* Ensure(size_t size, size_t& outSize, TQKDataType srcType, TQKDataType dstType);
  // Frees the block; the capacity returns to DefaultCapacity.
  void Reset() noexcept;
  void* Data() const noexcept { return data_; }
  size_t Capacity() const noexcept { return capacity_; }

 private:
  void* data_ = nullptr;
  size_t capacity_ = DefaultCapacity;
};

}  // namespace qk
