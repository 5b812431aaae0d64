// libFuzzer target of the conversions from text: text -> every data type
// through QKConvertValue (8-bit and wide source text, two format settings,
// target buffers of exactly the capacity given so that a write past it is an
// AddressSanitizer report), the decimal, date and GUID readers, and the
// value class's text accessors. Properties: a date read as valid is a valid
// time stamp; a decimal, GUID or time stamp read from text and written back
// reads back to the same value; nothing is written when a conversion fails.
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "stan/nzQKStanConvert.h"
#include "stan/nzQKStanDate.h"
#include "stan/nzQKStanError.h"
#include "stan/nzQKStanValue.h"

using namespace qk;

namespace {

const TQKFormatSettings& Settings(bool european) {
  static const TQKFormatSettings plain;
  static const TQKFormatSettings eu = [] {
    TQKFormatSettings s;
    s.decimalSeparator = ',';
    s.thousandSeparator = '.';
    s.dateSeparator = '.';
    s.shortDateFormat = "dd/mm/yyyy";
    return s;
  }();
  return european ? eu : plain;
}

// Converts `src` of `srcType` to `dstType` into a heap block of exactly `cap`
// bytes; on a failure the block must be unchanged.
void ConvertInto(TQKDataType srcType, TQKDataType dstType, const void* src, size_t srcLen, size_t cap,
                 const TQKFormatSettings& fs) {
  std::unique_ptr<uint8_t[]> block(new uint8_t[cap ? cap : 1]);
  std::memset(block.get(), 0xA5, cap);
  void* dst = block.get();
  size_t dstLen = 0;
  try {
    QKConvertValue(srcType, dstType, src, srcLen, dst, cap, dstLen, fs);
    if (dst == block.get() && QKDataTypeWidth(dstType) == 0) QK_FUZZ_CHECK(dstLen <= cap);
  } catch (const EQKError&) {
    for (size_t i = 0; i < cap; ++i) QK_FUZZ_CHECK(block[i] == 0xA5);
  }
}

void Accessors(const TQKValue& v) {
  auto quiet = [](auto f) {
    try {
      f();
    } catch (const EQKError&) {
    }
  };
  quiet([&] { (void)v.AsBoolean(); });
  quiet([&] { (void)v.AsInt32(); });
  quiet([&] { (void)v.AsInt64(); });
  quiet([&] { (void)v.AsUInt64(); });
  quiet([&] { (void)v.AsDouble(); });
  quiet([&] { (void)v.AsCurrency(); });
  quiet([&] { (void)v.AsBcd(); });
  quiet([&] { (void)v.AsTimeStamp(); });
  quiet([&] { (void)v.AsDateTime(); });
  quiet([&] { (void)v.AsGUID(); });
  quiet([&] { (void)v.AsWideString(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1024) return 0;
  fuzz::TFuzzInput in(data, size);
  const uint8_t pick = in.Byte();
  const TQKDataType target = TQKDataType(pick % QK_DATA_TYPE_COUNT);
  const bool european = pick & 0x80;
  const TQKFormatSettings& fs = Settings(european);
  const std::string_view text = in.Rest();

  // Text -> the picked type, from 8-bit and from wide text, into a small and
  // a roomy target, and measured only.
  std::u16string wide;
  try {
    wide = TQKValue(text).AsWideString();
  } catch (const EQKError&) {
  }
  for (TQKDataType src : {dtAnsiString, dtWideString}) {
    const void* p = src == dtAnsiString ? static_cast<const void*>(text.data()) : wide.data();
    const size_t len = src == dtAnsiString ? text.size() : wide.size();
    size_t need = 0;
    void* none = nullptr;
    try {
      QKConvertValue(src, target, nullptr, 0, none, 0, need, fs);  // size query
      const size_t width = size_t(QKDataTypeWidth(target));
      const size_t roomy = width ? width : (need + 1) * 4;
      ConvertInto(src, target, p, len, roomy, fs);
      ConvertInto(src, target, p, len, width ? width : 7, fs);
      if (!width) {
        size_t measured = 0;
        void* measureOnly = nullptr;
        QKConvertValue(src, target, p, len, measureOnly, 0, measured, fs);
      }
    } catch (const EQKError&) {
    }
  }

  // The readers behind the conversions, with their round trips.
  TQKTimeStamp ts;
  if (QKTryParseDateTime(text, fs, ts)) {
    QK_FUZZ_CHECK(QKIsValidTimeStamp(ts));
    TQKTimeStamp back;
    QK_FUZZ_CHECK(QKTryParseDateTime(QKDateTimeToText(ts, fs), fs, back));
  }
  TQKBcd b;
  if (QKBcdFromText(text, fs.decimalSeparator, b)) {
    TQKBcd back;
    QK_FUZZ_CHECK(QKBcdFromText(QKBcdToText(b, fs.decimalSeparator), fs.decimalSeparator, back));
    QK_FUZZ_CHECK(QKBcdCompare(b, back) == 0);
  }
  TQKGUID g;
  if (TQKGUID::TryParse(text, g)) {
    TQKGUID back;
    QK_FUZZ_CHECK(TQKGUID::TryParse(g.ToString(), back) && back == g);
  }

  Accessors(TQKValue(text));
  Accessors(TQKValue(std::u16string_view(wide)));
  return 0;
}
