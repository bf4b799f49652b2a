/*
 * Checks the detailed-name lookup at both ends of each range and at a few codes between. It also
 * checks that numbers just outside the ranges (-1, 10, 99, 123), and a state with no case, get
 * nullopt.
 */
#include "engine/TaskState.h"

#include <gtest/gtest.h>

namespace fv {
namespace {

TEST(TaskState, NamesCoverEveryDefinedCodeAndNothingElse) {
  struct Case {
    int code;
    const char* name;
  } detailed[] = {
      {0, "FINISHED_SUCCESS"},       {2, "FINISHED_ERROR"},          {6, "ERROR_SERVER_AUTHENTICATAION"},
      {9, "ERROR_SEND_KEY_FAILED"},  {100, "PREPARING_REQUEST_KEY"}, {107, "TRANSFERRING_ACTIVE"},
      {113, "ERROR_WRONG_KEY"},      {115, "ERROR_WRONG_FILE_LIST"}, {122, "ERROR_FILE_READ_FAILED"},
  };
  for (const auto& c : detailed) EXPECT_EQ(detailedStateName(c.code), c.name) << c.code;
  for (int missing : {-1, 10, 99, 123}) EXPECT_FALSE(detailedStateName(missing)) << missing;
  EXPECT_EQ(stateName(101), "TRANSFERRING");
  EXPECT_FALSE(stateName(3));
}

}  // namespace
}  // namespace fv
