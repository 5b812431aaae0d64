/*
 * Reads the switch syntax described in the header: QKSpeedFindSwitch scans the arguments,
 * IntSwitch turns one switch into an integer with a default, and QKSpeedReadSwitches fills the
 * plan from both.
 */
#include "benchmark/QKSpeedCmdLine.h"

#include <charconv>

#include "benchmark/QKSpeedBase.h"

namespace qk {

namespace {

// Folds only ASCII letters, so any other byte must match exactly.
bool SameNoCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool IsSwitch(std::string_view a) noexcept { return !a.empty() && (a[0] == '-' || a[0] == '/'); }

// The default applies only when no argument names the switch; a bare switch yields "1", and "-C:"
// yields an empty value, which raises.
int IntSwitch(const std::vector<std::string>& args, std::string_view name, std::string_view dflt) {
  const std::string v = QKSpeedFindSwitch(args, name).value_or(std::string(dflt));
  int r = 0;
  const char* b = v.data();
  const char* e = v.data() + v.size();
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, r);
  if (ec != std::errc() || p != e || b == e)
    throw EQKSpeedError("Switch \"" + std::string(name) + "\": '" + v + "' is not a valid integer value");
  return r;
}

}  // namespace

std::optional<std::string> QKSpeedFindSwitch(const std::vector<std::string>& args, std::string_view name) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (!IsSwitch(a)) continue;
    a.remove_prefix(1);
    if (a.size() < name.size() || !SameNoCase(a.substr(0, name.size()), name)) continue;
    const std::string_view rest = a.substr(name.size());
    if (rest.empty()) {
      // The following argument is returned but not skipped, so "-R 5" gives "5".
      if (i + 1 < args.size() && !IsSwitch(args[i + 1])) return args[i + 1];
      return std::string("1");
    }
    if (rest[0] == ':' || rest[0] == '=') return std::string(rest.substr(1));
    // A longer name that only begins with this one.
  }
  return std::nullopt;
}

TQKSpeedSwitchPlan QKSpeedReadSwitches(const std::vector<std::string>& args) {
  TQKSpeedSwitchPlan p;
  p.connect = QKSpeedFindSwitch(args, "N").value_or("") == "1";
  // Example: "-C 3" gives column 2, which DataSetIndex maps to subject 0.
  p.column = IntSwitch(args, "C", "2") - 1;
  p.row = IntSwitch(args, "R", "2") - 1;
  static constexpr std::pair<std::string_view, TQKSpeedSwitchPlan::TRun> kRuns[] = {
      {"S", TQKSpeedSwitchPlan::TRun::single},
      {"D", TQKSpeedSwitchPlan::TRun::dataSet},
      {"T", TQKSpeedSwitchPlan::TRun::test},
      {"A", TQKSpeedSwitchPlan::TRun::all},
  };
  // Table order is the priority: with "-A -S" the run is single.
  for (const auto& [name, run] : kRuns) {
    if (QKSpeedFindSwitch(args, name).value_or("") == "1") {
      p.run = run;
      break;
    }
  }
  return p;
}

}  // namespace qk
