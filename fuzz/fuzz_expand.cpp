// libFuzzer target of $(NAME) expansion: references to cached, environment
// and settings values, nested and cyclic references, $(RAND) and $(NEXT)
// file masks. The expansion must end within its bounds and never produce more
// than its size limit allows.
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include "fuzz_support.h"
#include "stan/nzQKStanError.h"
#include "stan/nzQKStanUtil.h"

using namespace qk;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Values that refer to each other (a cycle, a chain, a long value) and a
  // settings file that does not exist, so that nothing on the machine decides.
  setenv("QKFZ_A", "$(QKFZ_B)", 1);
  setenv("QKFZ_B", "$(QKFZ_A)x", 1);
  setenv("QKFZ_C", "c$(QKFZ_D)$(QKFZ_D)", 1);
  setenv("QKFZ_D", "$(QKFZ_E)$(QKFZ_E)$(QKFZ_E)$(QKFZ_E)", 1);
  setenv("QKFZ_E", std::string(200, 'e').c_str(), 1);
  setenv("QKFZ_TMP", "/tmp/qkfz-$(NEXT)", 1);
  setenv("XDG_CONFIG_HOME", "/nonexistent/qkfz", 1);
  QKSetSystemSettingsFile("/nonexistent/qkfz/settings.ini");
  // A folder with one long file name for $(NEXT) masks to match against.
  mkdir("/tmp/qkfz-expand", 0700);
  std::ofstream("/tmp/qkfz-expand/" + std::string(60, 'a') + "1");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  QKClearExpansionCache();
  try {
    std::string out = QKExpandVariables(text);
    // Nothing expands once the text is past the limit, so the last
    // substitution can at most double it.
    QK_FUZZ_CHECK(out.size() <= 2 * kMaxExpandedSize + size);
  } catch (const EQKError&) {
  }
  return 0;
}
