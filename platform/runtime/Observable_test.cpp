/*
 * Tests the order in which Observable tells its observers, checked by reading the stored value
 * inside each callback. A plain set tells will-change while the old value is still stored and
 * did-change after the new one is in place, even when the value is unchanged. Cancelling an
 * observer stops its calls at once. A change run in steps lets two properties announce around a
 * single store.
 */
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
    // Reading get() inside the callback records what is stored at that moment.
    log.push_back("will " + from + "->" + to + " (stored " + state.get() + ")");
  });
  auto did = state.onDidChange([&](const std::string& from, const std::string& to) {
    log.push_back("did " + from + "->" + to + " (stored " + state.get() + ")");
  });

  state.set("open");
  state.set("open");  // an equal value still notifies
  // From here on "closed" is logged by will-change alone, and "idle" by no one, though it is still
  // stored.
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

TEST(ObservableTest, AChangeInStepsLetsAnOwnerNestTheAnnouncementsOfTwoProperties) {
  Observable<int> outer(1);
  Observable<int> inner(10);
  // Observing through a const reference works because onWillChange and onDidChange are const.
  const Observable<int>& watched = inner;  // observation needs no write access
  std::vector<std::string> log;
  auto note = [&](const char* what) {
    // Each call makes a new observer with its own label, logging the values of both properties.
    return [&log, what, &outer, &inner](const int& from, const int& to) {
      log.push_back(std::string(what) + " " + std::to_string(from) + "->" + std::to_string(to) + " stored " +
                    std::to_string(outer.get()) + "/" + std::to_string(inner.get()));
    };
  };
  auto a = outer.onWillChange(note("will outer"));
  auto b = outer.onDidChange(note("did outer"));
  auto c = watched.onWillChange(note("will inner"));
  auto d = watched.onDidChange(note("did inner"));

  // beginChange tells will-change at once, so both will-change lines show the old values 1/10.
  auto outerChange = outer.beginChange(2);
  auto innerChange = inner.beginChange(20);
  outerChange.store();
  // Both values are stored before either finish(), so both did-change lines show 2/20; finishing
  // in the reverse order of beginning nests inner inside outer.
  innerChange.store();
  innerChange.finish();
  outerChange.finish();

  EXPECT_EQ(log, (std::vector<std::string>{
                     "will outer 1->2 stored 1/10",
                     "will inner 10->20 stored 1/10",
                     "did inner 10->20 stored 2/20",
                     "did outer 1->2 stored 2/20",
                 }));
}

}  // namespace
}  // namespace platform
