// libFuzzer target of the command-line switches and the small list readers
// used on outside text: QKCommandLineSwitch over arguments from the input
// (one per line; the first line names the switch looked up), QKSplitItem
// over a ";" list, and QKVersionNumber. QKSplitItem must move forward on
// every call.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "stan/nzQKStanError.h"
#include "stan/nzQKStanUtil.h"

using namespace qk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  fuzz::TFuzzInput in(data, size);
  std::string_view name = in.Part('\n');
  std::string_view rest = in.Rest();

  std::vector<std::string> args;
  for (std::string_view a : fuzz::Split(rest, '\n')) args.emplace_back(a);
  try {
    QKSetCommandLine(args);
    std::string v = QKCommandLineSwitch(name, "dflt");
    (void)v;
  } catch (const EQKError&) {
  }

  size_t pos = 0, calls = 0;
  while (pos < rest.size()) {
    size_t before = pos;
    try {
      (void)QKSplitItem(rest, pos);
    } catch (const EQKError&) {
      break;
    }
    QK_FUZZ_CHECK(pos > before);
    QK_FUZZ_CHECK(++calls <= rest.size() + 1);
  }

  (void)QKVersionNumber(name);
  (void)QKVersionNumber(rest);
  return 0;
}
