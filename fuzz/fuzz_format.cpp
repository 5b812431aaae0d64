// libFuzzer target of the message formatter QKFormat: the pattern comes from
// the input, the arguments are a fixed mix of texts and integers (the first
// byte picks how many and which kinds). Argument text must never be read as
// a pattern, and a pattern that does not fit its arguments leaves the pattern
// itself in the output.
#include <climits>
#include <string>

#include "fuzz_support.h"
#include "stan/nzQKStanError.h"

using namespace qk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  fuzz::TFuzzInput in(data, size);
  uint8_t pick = in.Byte();
  std::string_view pattern = in.Rest();

  TQKFmtArgs args;
  const int n = pick & 7;
  for (int i = 0; i < n; ++i) {
    switch ((pick >> 3) + i & 3) {
      case 0: args.emplace_back("%s%d%:9s%%"); break;  // placeholders inside an argument stay text
      case 1: args.emplace_back(int64_t(INT64_MIN)); break;
      case 2: args.emplace_back(std::string(300, 'x')); break;
      default: args.emplace_back(-1); break;
    }
  }
  std::string out = "previous";
  bool ok = QKFormat(pattern, args, out);
  if (!ok) QK_FUZZ_CHECK(out == pattern);

  // The catalogue patterns with the same arguments.
  const int code = int(pick) * 4 + int(size % 4);
  std::string_view catalogued = QKCatalogPattern(code);
  if (!catalogued.empty()) {
    std::string o2;
    (void)QKFormat(catalogued, args, o2);
  }
  return 0;
}
