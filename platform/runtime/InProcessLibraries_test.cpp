/*
 * Checks the library registry through its public calls: the framework path filled from the
 * template, symbols read back as the kind they were registered as, removal, the availability fact
 * and replacement at a path. Each test builds its own registry rather than the shared one, so no
 * state carries between tests.
 */
#include "platform/runtime/InProcessLibraries.h"

#include <gtest/gtest.h>

#include <atomic>

namespace platform {
namespace {

// Registered as a Function symbol; the test casts the stored address back to int(*)(int), so
// calling it with 21 must give 42.
int twice(int x) { return 2 * x; }

TEST(InProcessLibrariesTest, FrameworkPathsFollowThePlatformLayout) {
  EXPECT_EQ(frameworkBinaryPath("Security"), "/System/Library/Frameworks/Security.framework/Security");
}

TEST(InProcessLibrariesTest, RegisteredLibraryAnswersItsSymbolsUntilRemoved) {
  InProcessLibraries registry;
  InProcessLibrary library;
  library.symbols.emplace("twice", InProcessSymbol::function(&twice));
  registry.add("/lib/demo", std::move(library));

  auto found = registry.find("/lib/demo");
  ASSERT_TRUE(found);
  const InProcessSymbol& symbol = found->symbols.at("twice");
  EXPECT_EQ(symbol.kind, InProcessSymbol::Kind::Function);
  EXPECT_EQ(reinterpret_cast<int (*)(int)>(symbol.address)(21), 42);
  EXPECT_FALSE(registry.find("/lib/other"));

  registry.remove("/lib/demo");
  EXPECT_FALSE(registry.find("/lib/demo"));
}

TEST(InProcessLibrariesTest, LibraryIsPresentOnlyWhileItsFactHolds) {
  InProcessLibraries registry;
  std::atomic<bool> installed{false};
  InProcessLibrary library;
  // find asks this on every lookup, so flipping `installed` changes the answer without adding the
  // library again.
  library.isAvailable = [&] { return installed.load(); };
  registry.add("/lib/optional", std::move(library));

  EXPECT_FALSE(registry.find("/lib/optional"));
  installed = true;
  EXPECT_TRUE(registry.find("/lib/optional"));
}

TEST(InProcessLibrariesTest, AddingAtTheSamePathReplacesTheLibrary) {
  InProcessLibraries registry;
  // Static because a String symbol's pointed-to text must outlive every lookup.
  static const std::string first = "first";
  static const std::string second = "second";
  InProcessLibrary a;
  a.symbols.emplace("name", InProcessSymbol::string(&first));
  InProcessLibrary b;
  b.symbols.emplace("name", InProcessSymbol::string(&second));
  registry.add("/lib/x", std::move(a));
  // Same path again: the first library is replaced, so the lookup sees "second".
  registry.add("/lib/x", std::move(b));

  auto found = registry.find("/lib/x");
  ASSERT_TRUE(found);
  EXPECT_EQ(*static_cast<const std::string*>(found->symbols.at("name").address), "second");
}

}  // namespace
}  // namespace platform
