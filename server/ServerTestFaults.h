#pragma once
// For a test binary that runs ferrovane-server (ServerProcess): a fault the
// server noted (an exception that escaped its code, "fault in" in its log)
// fails the test whose server noted it; once the tests have ended (a server
// shared by them), it is printed. Call once, before the tests.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "server/ServerTestSupport.h"

namespace fvtest {

inline bool failTestsOnServerFaults() {
  ServerProcess::faultReporter() = [](const std::string& line) {
    if (testing::UnitTest::GetInstance()->current_test_info() != nullptr) {
      ADD_FAILURE() << line;
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  };
  return true;
}

}  // namespace fvtest
