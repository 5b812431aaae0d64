// The tester's command-line switches: prefixes, separators, case, the value
// "1" of a bare switch, the first match winning and the run order.
#include <gtest/gtest.h>

#include "benchmark/QKSpeedBase.h"
#include "benchmark/QKSpeedCmdLine.h"

namespace {

using namespace qk;
using TRun = TQKSpeedSwitchPlan::TRun;

TEST(SpeedSwitches, FindsValuesWithEveryPrefixAndSeparator) {
  struct Case {
    std::vector<std::string> args;
    const char* name;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {{"-C:3"}, "C", "3"},
      {{"/C=3"}, "C", "3"},
      {{"-C", "3"}, "C", "3"},                 // blank: the next argument
      {{"/c", "4"}, "C", "4"},                 // names ignore case
      {{"-C"}, "C", "1"},                      // bare: "1"
      {{"-N", "-A"}, "N", "1"},                // the next argument is a switch
      {{"-C=", "-A"}, "C", ""},                // an empty value stays empty
      {{"-CX:3"}, "C", std::nullopt},          // the name must match in full
      {{"C:3"}, "C", std::nullopt},            // no prefix: not a switch
      {{"-C:3", "-C:5"}, "C", "3"},            // the first match wins
      {{"--csv", "x.csv", "-R=4"}, "R", "4"},  // the runner's long options are other names
      {{}, "A", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
    EXPECT_EQ(QKSpeedFindSwitch(c.args, c.name), c.value);
  }
}

TEST(SpeedSwitches, PlanDefaultsAndGridPositions) {
  const TQKSpeedSwitchPlan p = QKSpeedReadSwitches({});
  EXPECT_FALSE(p.connect);
  EXPECT_EQ(p.column, 1);  // "C" default 2, minus 1
  EXPECT_EQ(p.row, 1);
  EXPECT_EQ(p.run, TRun::none);
  EXPECT_EQ(p.DataSetIndex(), -1);  // the "Times" column is no subject
  EXPECT_EQ(p.TestIndex(), 0);

  const TQKSpeedSwitchPlan q = QKSpeedReadSwitches({"/N", "-C:3", "-R", "5", "-S"});
  EXPECT_TRUE(q.connect);
  EXPECT_EQ(q.DataSetIndex(), 0);
  EXPECT_EQ(q.TestIndex(), 3);
  EXPECT_EQ(q.run, TRun::single);
}

TEST(SpeedSwitches, FirstRunSwitchInTheOrderSDTAWhoseValueIsOne) {
  struct Case {
    std::vector<std::string> args;
    TRun run;
  };
  const Case cases[] = {
      {{"-A", "-T"}, TRun::test},     // T comes before A whatever the argument order
      {{"-A", "-D=1"}, TRun::dataSet},
      {{"-S:0", "-A"}, TRun::all},    // S has a value other than 1
      {{"-a"}, TRun::all},
      {{"-N"}, TRun::none},
      {{"-N:0", "-T:2"}, TRun::none},
  };
  for (const Case& c : cases) EXPECT_EQ(QKSpeedReadSwitches(c.args).run, c.run);
  EXPECT_FALSE(QKSpeedReadSwitches({"-N:0"}).connect);
}

TEST(SpeedSwitches, ANonIntegerColumnOrRowIsAnError) {
  try {
    QKSpeedReadSwitches({"-C:x"});
    FAIL() << "no error";
  } catch (const EQKSpeedError& e) {
    EXPECT_STREQ(e.what(), "Switch \"C\": 'x' is not a valid integer value");
  }
  EXPECT_THROW(QKSpeedReadSwitches({"-R="}), EQKSpeedError);
  EXPECT_EQ(QKSpeedReadSwitches({"-R:+7"}).row, 6);
}

}  // namespace
