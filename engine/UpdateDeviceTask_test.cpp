#include "engine/UpdateDeviceTask.h"

#include <gtest/gtest.h>

namespace fv {
namespace {

TEST(UpdateDeviceTask, CompareVersionComparesTheNumbersInTurn) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"2.1", "2.1", 0},
      {"2.1", "2.1.1", -1},
      {"2.1.1", "2.1", 1},
      {"2.10", "2.9", 1},
      {"2.9", "2.10", -1},
      {"version 2.1 beta", "2.1", 0},
      {"2.1b3", "2.1", 1},  // the letters go, "13" stays
      // Numbers equal in value go on to the next pair.
      {"1.01.5", "1.1.9", -1},
      {"1.1.9", "1.01.5", 1},
      {"1.01", "1.1", 0},
      {"007.0", "7", 1},
      {"", "1", -1},
      {"", "", 0},
      {"1..2", "1.0.2", 0},
      {"99999999999999999999.1", "99999999999999999998.9", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(UpdateDeviceTask::compareVersion(c.a, c.b), c.want) << '"' << c.a << "\" \"" << c.b << '"';
}

}  // namespace
}  // namespace fv
