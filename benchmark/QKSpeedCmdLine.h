// The speed tester's command-line switches, read the same way by the window
// and the headless runner.
//
// A switch is an argument that begins with "-" or "/", followed by its name,
// optionally followed by ":" or "=" and a value in the same argument, or by a
// blank and a value in the next argument (one that does not begin with "-"
// or "/"). Names compare case-insensitively and must match in full; a switch
// without a value has the value "1"; the first matching argument wins.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qk {

// The value of the named switch, or nothing when no argument names it.
std::optional<std::string> QKSpeedFindSwitch(const std::vector<std::string>& args, std::string_view name);

// What the switches "N", "C", "R", "S", "D", "T", "A" ask for.
struct TQKSpeedSwitchPlan {
  enum class TRun { none, single, dataSet, test, all };
  bool connect = false;  // "N" with the value "1"
  int column = 1;        // the grid column: "C" value - 1 (default "2")
  int row = 1;           // the grid row: "R" value - 1 (default "2")
  TRun run = TRun::none; // the first of "S", "D", "T", "A" whose value is "1"

  // Subject index of the grid column (column - 2) and test index of the grid
  // row (row - 1); negative when the switch points at a header.
  int DataSetIndex() const noexcept { return column - 2; }
  int TestIndex() const noexcept { return row - 1; }
};

// Reads the switches. A "C" or "R" value that is not an integer raises
// EQKSpeedError naming the switch and the value.
TQKSpeedSwitchPlan QKSpeedReadSwitches(const std::vector<std::string>& args);

}  // namespace qk
