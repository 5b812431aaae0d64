// libFuzzer target of the parameter-stream reader (TQKParams::ReadLegacyData,
// the stored form of a command's parameters). Every parameter read is then
// read through each typed accessor, its native form copied into a buffer of
// exactly GetDataSize bytes, and the list copied and compared.
// Properties: the read is all-or-nothing (a failed read leaves no
// parameters); a copied list equals its source.
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "stan/nzQKStanError.h"
#include "stan/nzQKStanParam.h"

using namespace qk;

namespace {

template <typename F>
void Quiet(F f) {
  try {
    f();
  } catch (const EQKError&) {
  }
}

void ReadEverything(const TQKParam& p) {
  Quiet([&] { (void)p.IsNull(); });
  Quiet([&] { (void)p.AsBoolean(); });
  Quiet([&] { (void)p.AsInteger(); });
  Quiet([&] { (void)p.AsLargeInt(); });
  Quiet([&] { (void)p.AsFloat(); });
  Quiet([&] { (void)p.AsCurrency(); });
  Quiet([&] { (void)p.AsFMTBCD(); });
  Quiet([&] { (void)p.AsSQLTimeStamp(); });
  Quiet([&] { (void)p.AsDateTime(); });
  Quiet([&] { (void)p.AsString(); });
  Quiet([&] { (void)p.AsWideString(); });
  Quiet([&] { (void)p.AsGUID(); });
  Quiet([&] { (void)p.AsBytes(); });
  Quiet([&] {
    int64_t n = p.GetDataSize();
    if (n < 0 || n > (int64_t(1) << 20)) return;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[size_t(n) ? size_t(n) : 1]);
    p.GetData(buf.get());
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  TQKParams params;
  try {
    params.ReadLegacyData(data, size);
  } catch (const EQKError&) {
    QK_FUZZ_CHECK(params.Count() == 0);
    return 0;
  }
  for (int32_t i = 0; i < params.Count(); ++i) ReadEverything(params[i]);
  try {
    TQKParams copy;
    copy.Assign(params);
    QK_FUZZ_CHECK(copy.Count() == params.Count());
    QK_FUZZ_CHECK(copy.IsEqual(params));
  } catch (const EQKError&) {
  }
  return 0;
}
