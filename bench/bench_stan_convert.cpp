// Conversion speed of the common type pairs (per value), through the direct
// call and through a plan chosen once per column; and option snapshots.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_stamp_text.h"
#include "stan/nzQKStanConvert.h"
#include "stan/nzQKStanDate.h"
#include "stan/nzQKStanOption.h"
#include "stan/nzQKStanValue.h"

using namespace qk;

namespace {

// Each iteration converts this many values, so items per second counts single conversions.
constexpr int kValues = 1024;

// Converts kValues source values of `srcSize` bytes each per iteration.
void Run(benchmark::State& state, TQKDataType st, TQKDataType dt, const std::vector<uint8_t>& src,
         size_t srcSize, size_t srcLen, size_t dstCap) {
  std::vector<uint8_t> dst(dstCap + 2);
  // The plan is chosen before the timed loop, and range(0) picks it (1) or the direct call (0), as
  // QK_PAIR registers both.
  TQKConvertPlan plan = TQKConvertPlan::For(st, dt);
  bool usePlan = state.range(0) != 0;
  for (auto _ : state) {
    for (int i = 0; i < kValues; ++i) {
      void* p = dst.data();
      size_t len = 0;
      // Stride and length are separate: BM_WideToAnsi steps 80 bytes per slot but passes 40 as
      // srcLen.
      const void* s = src.data() + size_t(i) * srcSize;
      if (usePlan) plan.Run(s, srcLen, p, dstCap, len);
      else QKConvertValue(st, dt, s, srcLen, p, dstCap, len);
      benchmark::DoNotOptimize(p);
      benchmark::DoNotOptimize(len);
    }
    // Keeps the converted bytes in dst from being treated as dead stores.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}

template <typename T, typename F>
std::vector<uint8_t> Values(F make) {
  // Values are packed back to back, so a caller's srcSize must match sizeof(T) for slot i to start
  // where value i was copied.
  std::vector<uint8_t> v(sizeof(T) * kValues);
  for (int i = 0; i < kValues; ++i) {
    T x = make(i);
    std::memcpy(v.data() + sizeof(T) * size_t(i), &x, sizeof x);
  }
  return v;
}

void BM_Int32ToInt64(benchmark::State& s) {
  // i * 7919 - 40000 runs from -40000 at i = 0 to 8061137 at i = 1023, so both signs and widths up
  // to seven digits occur.
  Run(s, dtInt32, dtInt64, Values<int32_t>([](int i) { return i * 7919 - 40000; }), 4, 4, 8);
}
void BM_Int32ToDouble(benchmark::State& s) {
  Run(s, dtInt32, dtDouble, Values<int32_t>([](int i) { return i * 7919 - 40000; }), 4, 4, 8);
}
void BM_Int64ToDouble(benchmark::State& s) {
  Run(s, dtInt64, dtDouble, Values<int64_t>([](int i) { return int64_t(i) * 1234567891011; }), 8, 8, 8);
}
void BM_DoubleToBcd(benchmark::State& s) {
  Run(s, dtDouble, dtBCD, Values<double>([](int i) { return i * 1.37 - 500; }), 8, 8, 34);
}
void BM_BcdToDouble(benchmark::State& s) {
  auto v = Values<TQKBcd>([](int i) {
    TQKBcd b;
    // The fraction is not zero-padded: i = 5 gives "185.5" and i = 105 gives "3885.5".
    std::string t = std::to_string(i * 37) + "." + std::to_string(i % 100);
    QKBcdFromText(t, '.', b);
    return b;
  });
  Run(s, dtBCD, dtDouble, v, 34, 34, 8);
}
void BM_BcdToText(benchmark::State& s) {
  auto v = Values<TQKBcd>([](int i) {
    TQKBcd b;
    QKBcdFromText(std::to_string(i * 37) + ".25", '.', b);
    return b;
  });
  Run(s, dtBCD, dtAnsiString, v, 34, 34, 70);
}

// Texts: fixed slots of 32 characters, each holding a shorter number.
std::vector<uint8_t> Texts(std::string (*make)(int), size_t slot) {
  // Bytes after each text stay spaces, and callers pass the whole slot as srcLen. For example,
  // "-40000" reaches the converter as six characters followed by six blanks in a 12-byte slot.
  std::vector<uint8_t> v(slot * kValues, ' ');
  for (int i = 0; i < kValues; ++i) {
    std::string t = make(i);
    std::memcpy(v.data() + slot * size_t(i), t.data(), t.size());
  }
  return v;
}
void BM_TextToInt32(benchmark::State& s) {
  Run(s, dtAnsiString, dtInt32, Texts([](int i) { return std::to_string(i * 7919 - 40000); }, 12), 12, 12, 4);
}
void BM_TextToDouble(benchmark::State& s) {
  Run(s, dtAnsiString, dtDouble, Texts([](int i) { return std::to_string(i) + ".125"; }, 12), 12, 12, 8);
}
void BM_Int32ToText(benchmark::State& s) {
  Run(s, dtInt32, dtAnsiString, Values<int32_t>([](int i) { return i * 7919 - 40000; }), 4, 4, 16);
}
void BM_DoubleToText(benchmark::State& s) {
  Run(s, dtDouble, dtAnsiString, Values<double>([](int i) { return i * 1.37 - 500; }), 8, 8, 32);
}
void BM_TimeStampToDateTime(benchmark::State& s) {
  // Days stay within 1 to 28, so every generated month and day pair is valid; the same pattern
  // feeds the reverse benchmark.
  auto v = Values<TQKTimeStamp>([](int i) { return QKMakeTimeStamp(1990 + i % 30, 1 + i % 12, 1 + i % 28, i % 24, i % 60, i % 60, i % 1000); });
  Run(s, dtDateTimeStamp, dtDateTime, v, 16, 16, 8);
}
void BM_DateTimeToTimeStamp(benchmark::State& s) {
  auto v = Values<double>([](int i) {
    return QKTimeStampToDateTime(QKMakeTimeStamp(1990 + i % 30, 1 + i % 12, 1 + i % 28, i % 24, i % 60, i % 60, i % 1000));
  });
  Run(s, dtDateTime, dtDateTimeStamp, v, 8, 8, 16);
}
// 8-bit (UTF-8) to UTF-16 and back, 40-character texts.
void BM_AnsiToWide(benchmark::State& s) {
  // The destination capacity of 82 is 40 two-byte units plus 2.
  Run(s, dtAnsiString, dtWideString, Texts([](int i) { return "Product name number " + std::to_string(i) + " (some text)"; }, 40),
      40, 40, 82);
}
void BM_AnsiToWideNonAscii(benchmark::State& s) {
  // The umlauts and ß take more than one UTF-8 byte each, so fewer than 40 characters fit in the
  // 40-byte slot.
  Run(s, dtAnsiString, dtWideString, Texts([](int i) { return "Grüße aus Köln, Straße Nr. " + std::to_string(i); }, 40),
      40, 40, 82);
}
void BM_WideToAnsi(benchmark::State& s) {
  std::vector<uint8_t> v(80 * kValues);
  for (int i = 0; i < kValues; ++i) {
    std::u16string t = QKUtf8ToUtf16("Product name number " + std::to_string(i) + " (some text)");
    // Pads to 40 UTF-16 units with spaces, so copying 80 bytes takes exactly the padded text.
    t.resize(40, u' ');
    std::memcpy(v.data() + 80 * size_t(i), t.data(), 80);
  }
  Run(s, dtWideString, dtAnsiString, v, 80, 40, 122);
}

// Time stamp to text: the library's formatter (format read once into a plan
// kept per thread) beside a formatter written by hand for the one format.
// Both return a std::string, as a caller would keep it.
std::vector<TQKTimeStamp> Stamps() {
  std::vector<TQKTimeStamp> v;
  for (int i = 0; i < kValues; ++i)
    v.push_back(QKMakeTimeStamp(1990 + i % 30, 1 + i % 12, 1 + i % 28, i % 24, i % 60, (i * 7) % 60, i % 1000));
  return v;
}
void BM_TimeStampToTextLibrary(benchmark::State& s) {
  const auto v = Stamps();
  const TQKFormatSettings& fs = QKDefaultFormatSettings();
  for (auto _ : s)
    for (const TQKTimeStamp& t : v) {
      // The format text is passed on every call, so the timing includes any lookup of a stored
      // plan for it.
      std::string r = QKFormatDateTime("yyyy-mm-dd hh:nn:ss", t, fs);
      benchmark::DoNotOptimize(r.data());
    }
  s.SetItemsProcessed(s.iterations() * kValues);
}
void BM_TimeStampToTextByHand(benchmark::State& s) {
  const auto v = Stamps();
  for (auto _ : s)
    for (const TQKTimeStamp& t : v) {
      std::string r = BenchStampTextByHand(t);
      benchmark::DoNotOptimize(r.data());
    }
  s.SetItemsProcessed(s.iterations() * kValues);
}
BENCHMARK(BM_TimeStampToTextLibrary);
BENCHMARK(BM_TimeStampToTextByHand);

// Registers each conversion twice, with plan=0 for QKConvertValue and plan=1 for
// TQKConvertPlan::Run.
#define QK_PAIR(fn) BENCHMARK(fn)->ArgName("plan")->Arg(0)->Arg(1)
QK_PAIR(BM_Int32ToInt64);
QK_PAIR(BM_Int32ToDouble);
QK_PAIR(BM_Int64ToDouble);
QK_PAIR(BM_DoubleToBcd);
QK_PAIR(BM_BcdToDouble);
QK_PAIR(BM_BcdToText);
QK_PAIR(BM_TextToInt32);
QK_PAIR(BM_TextToDouble);
QK_PAIR(BM_Int32ToText);
QK_PAIR(BM_DoubleToText);
QK_PAIR(BM_TimeStampToDateTime);
QK_PAIR(BM_DateTimeToTimeStamp);
QK_PAIR(BM_AnsiToWide);
QK_PAIR(BM_AnsiToWideNonAscii);
QK_PAIR(BM_WideToAnsi);

// Options: a snapshot per operation against a walk up the chain per value.
class Level : public TQKComObject, public IQKStanOptions {
 public:
  // Each option object is given this level as its owner, and ParentOptions links the level to the
  // one above it.
  explicit Level(Level* parent) : parent_(parent), fetch(this), format(this), update(this), resource(this) {}
  TQKFetchOptions* FetchOptions() override { return &fetch; }
  TQKFormatOptions* FormatOptions() override { return &format; }
  TQKUpdateOptions* UpdateOptions() override { return &update; }
  TQKResourceOptions* ResourceOptions() override { return &resource; }
  // Returns false at the root level, where the parent pointer is null, which ends any walk up the
  // chain.
  bool ParentOptions(IQKStanOptions*& p) override {
    p = parent_;
    return p != nullptr;
  }
  Level* parent_;
  TQKFetchOptions fetch;
  TQKFormatOptions format;
  TQKUpdateOptions update;
  TQKTopResourceOptions resource;
};

void BM_FetchOptionsSnapshot(benchmark::State& state) {
  auto manager = QKMake<Level>(nullptr);
  auto connection = QKMake<Level>(manager.Get());
  auto command = QKMake<Level>(connection.Get());
  // Only the root level sets RowsetSize, so the command's value has to come from two levels up in
  // both benchmarks.
  manager->fetch.SetRowsetSize(100);
  for (auto _ : state) benchmark::DoNotOptimize(command->fetch.Snapshot());
}
BENCHMARK(BM_FetchOptionsSnapshot);

void BM_FetchOptionsInheritedGetter(benchmark::State& state) {
  auto manager = QKMake<Level>(nullptr);
  auto connection = QKMake<Level>(manager.Get());
  auto command = QKMake<Level>(connection.Get());
  manager->fetch.SetRowsetSize(100);
  for (auto _ : state) benchmark::DoNotOptimize(command->fetch.RowsetSize());
}
BENCHMARK(BM_FetchOptionsInheritedGetter);

}  // namespace

BENCHMARK_MAIN();
