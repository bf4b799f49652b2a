// scripts/demo as a person runs it, with a stand-in for cmake that prints
// how it was called and stops the demo at its build step.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/ChildProcess.h"
#include "testing/TemporaryDirectory.h"

namespace fvtest {
namespace {

constexpr int kStubBuildExit = 42;

// The stand-in cmake's build command line as the demo gave it ("" when the
// demo never reached it), and the demo's exit code.
std::string demoBuildCommand(const TemporaryDirectory& dir, const std::string& parallelLevel, int& exitCode) {
  const auto stub = dir.file("cmake");
  std::ofstream(stub) << "#!/bin/sh\n"
                      << "case \"$1\" in --build) echo \"stub cmake: $*\"; exit " << kStubBuildExit << ";; esac\n"
                      << "exit 0\n";
  ::chmod(stub.c_str(), 0700);
  const std::string path = dir.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  std::vector<std::string> arguments = {"-u", "CMAKE_BUILD_PARALLEL_LEVEL", "PATH=" + path};
  if (!parallelLevel.empty()) arguments.push_back("CMAKE_BUILD_PARALLEL_LEVEL=" + parallelLevel);
  arguments.insert(arguments.end(), {"bash", std::string(FERRO_SOURCE_DIR) + "/scripts/demo"});
  ChildProcess demo("/usr/bin/env", arguments, dir.file("stderr.log").string());
  // The demo first checks the installed packages (scripts/setup), which on
  // a loaded machine takes well over the default wait for a line.
  constexpr std::chrono::minutes kLineWait{5};
  std::string build;
  for (std::string line = demo.readLine(kLineWait); !line.empty(); line = demo.readLine(kLineWait))
    if (line.rfind("stub cmake: ", 0) == 0) build = line;
  exitCode = demo.waitForExit();
  return build;
}

TEST(DemoScriptTest, TheBuildTakesItsParallelLevelFromTheEnvironment) {
  for (const char* level : {"1", "3"}) {
    SCOPED_TRACE(level);
    TemporaryDirectory dir{"demo-script"};
    int exitCode = -1;
    const std::string build = demoBuildCommand(dir, level, exitCode);
    EXPECT_EQ(exitCode, kStubBuildExit);
    EXPECT_NE(build.find(std::string(" -j ") + level + " "), std::string::npos) << build;
  }
}

}  // namespace
}  // namespace fvtest
