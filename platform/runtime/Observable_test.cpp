#include "platform/runtime/Observable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

TEST(ObservableTest, ObserversSeeOldAndNewValuesAroundTheStore) {
  Observable<std::string> state("idle");
  std::vector<std::string> log;
  auto will = state.onWillChange([&](const std::string& from, const std::string& to) {
    log.push_back("will " + from + "->" + to + " (stored " + state.get() + ")");
  });
  auto did = state.onDidChange([&](const std::string& from, const std::string& to) {
    log.push_back("did " + from + "->" + to + " (stored " + state.get() + ")");
  });

  state.set("open");
  state.set("open");  // an equal value still notifies
  did.cancel();
  state.set("closed");
  will.cancel();
  state.set("idle");

  EXPECT_EQ(log, (std::vector<std::string>{
                     "will idle->open (stored idle)",
                     "did idle->open (stored open)",
                     "will open->open (stored open)",
                     "did open->open (stored open)",
                     "will open->closed (stored open)",
                 }));
  EXPECT_EQ(state.get(), "idle");
}

}  // namespace
}  // namespace platform
