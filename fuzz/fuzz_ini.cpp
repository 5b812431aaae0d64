// libFuzzer target of the INI reader and writer. The input is read as an INI
// text; every section, key and value is read back, and the text written from
// what was read must read back to the same entries. The input's first line,
// split at tabs, is also written as a (section, key, value) entry: when the
// writer accepts it, reading the written file must give the value back.
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "stan/nzQKStanError.h"
#include "stan/nzQKStanIni.h"

using namespace qk;

namespace {

using TEntries = std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>;

TEntries Entries(const TQKIniFile& ini) {
  TEntries r;
  for (const std::string& s : ini.ReadSections()) r.emplace_back(s, ini.ReadSection(s));
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  fuzz::TFuzzInput in(data, size);
  std::string_view text = in.Rest();

  TQKIniFile ini;
  ini.LoadFromText(text);
  TEntries first = Entries(ini);
  for (const auto& [section, lines] : first) {
    QK_FUZZ_CHECK(ini.SectionExists(section));
    for (const auto& [key, value] : lines) {
      QK_FUZZ_CHECK(ini.ValueExists(section, key));
      (void)ini.ReadString(section, key, "default");
    }
  }

  // What was read, written and read again, is what was read.
  std::string written = ini.ToText();
  TQKIniFile again;
  again.LoadFromText(written);
  QK_FUZZ_CHECK(Entries(again) == first);
  QK_FUZZ_CHECK(again.ToText() == written);

  // One entry written through the safe writer survives a round trip.
  std::vector<std::string_view> parts = fuzz::Split(text.substr(0, text.find('\n')), '\t');
  if (parts.size() >= 3) {
    std::string section(parts[0]), key(parts[1]), value(parts[2]);
    try {
      TQKIniFile w;
      w.LoadFromText(text.substr(std::min(text.size(), text.find('\n') + 1)));
      w.WriteString(section, key, value);
      TQKIniFile r;
      r.LoadFromText(w.ToText());
      QK_FUZZ_CHECK(r.ValueExists(section, key));
      QK_FUZZ_CHECK(r.ReadString(section, key) == value);
    } catch (const EQKError&) {
      // refused as unsafe: the expected answer
    }
  }
  return 0;
}
