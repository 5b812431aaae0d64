// libFuzzer target of the connection-string grammar: splitting, masking of
// secrets, quoting of values, and a definition parsing and rebuilding a
// string. Properties: a masked string shows no secret value; a value quoted
// with QKQuoteConnValue splits back to itself; a definition's rebuilt string
// parses to the same items.
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "stan/nzQKStanDef.h"
#include "stan/nzQKStanError.h"
#include "stan/nzQKStanUtil.h"

using namespace qk;

namespace {

// Trimming drops control characters and blanks at both ends.
bool Trimmed(std::string_view v) {
  auto blank = [](char c) { return uint8_t(c) <= ' '; };
  return v.empty() || (!blank(v.front()) && !blank(v.back()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  fuzz::TFuzzInput in(data, size);
  uint8_t mode = in.Byte();
  TQKConnStringDelims d;
  if (mode & 1) d = TQKConnStringDelims{',', '\'', '[', ']'};
  std::string_view text = in.Rest();

  try {
    auto items = QKSplitConnString(text, d);
    (void)items;

    // Masking: no item of a secret key keeps its value.
    std::string masked = QKMaskConnString(text, d);
    for (const auto& [key, value] : QKSplitConnString(masked, d))
      if (QKIsSecretKey(key)) QK_FUZZ_CHECK(value.empty() || value == "***");

    // Quoting: a value (trimmed, not already braced) comes back unchanged.
    std::string_view value = text.substr(0, 256);
    // Values already in quotes are written as they stand (a documented
    // rule of QKQuoteConnValue), so they read back without the quotes.
    const bool quoted = value.size() >= 2 && value.front() == d.quote && value.back() == d.quote;
    if (Trimmed(value) && !quoted && (value.empty() || value.front() != d.open)) {
      std::string item = "K=" + QKQuoteConnValue(value, d);
      auto back = QKSplitConnString(item, d);
      QK_FUZZ_CHECK(back.size() == 1);
      QK_FUZZ_CHECK(back[0].first == "K");
      QK_FUZZ_CHECK(back[0].second == value);
    }

    // A definition: parse, rebuild, parse again: the same items, except
    // those the builder leaves out on purpose (empty values, names holding a
    // delimiter, which could not be read back as one name). Values that name
    // $(...) references are expanded on building, so they are left out.
    // Values in braces: see below.
    if (text.find("$(") == std::string_view::npos) {
      auto withValues = [&d](std::vector<std::string> lines) {
        std::erase_if(lines, [&d](const std::string& l) {
          size_t eq = l.find('=');
          if (eq == std::string::npos || eq + 1 == l.size()) return true;
          for (char c : std::string_view(l).substr(0, eq))
            if (c == d.itemSep || c == d.open || c == d.close || c == d.quote) return true;
          return false;
        });
        return lines;
      };
      TQKPtr<IQKStanConnectionDef> def(new TQKConnectionDefStandalone());
      def->ParseString(text, nullptr, nullptr, d);
      std::vector<std::string> params = withValues(def->GetParams());
      // A value that is itself in braces is written as it stands (the form
      // definitions keep driver names in), so it reads back without them: a
      // known ambiguity of the grammar; such names are left out of both.
      std::vector<std::string> braced;
      for (const std::string& l : params) {
        size_t eq = l.find('=');
        if (l.size() - eq >= 3 && l[eq + 1] == d.open && l.back() == d.close) braced.push_back(l.substr(0, eq + 1));
      }
      auto unbraced = [&braced](std::vector<std::string> lines) {
        std::erase_if(lines, [&braced](const std::string& l) {
          for (const std::string& b : braced)
            if (l.size() >= b.size() && QKSameTextNoCase(std::string_view(l).substr(0, b.size()), b)) return true;
          return false;
        });
        return lines;
      };
      std::string built = def->BuildString(nullptr, d);
      TQKPtr<IQKStanConnectionDef> back(new TQKConnectionDefStandalone());
      back->ParseString(built, nullptr, nullptr, d);
      QK_FUZZ_CHECK(unbraced(withValues(back->GetParams())) == unbraced(params));
    }
  } catch (const EQKError&) {
  }
  return 0;
}
