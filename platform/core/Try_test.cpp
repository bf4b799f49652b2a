#include "platform/core/Try.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace platform {
namespace {

Error failure(long code) { return Error("TryTest", code); }

// Counts its calls, so that a test can tell how often FERRO_TRY evaluated it.
struct Source {
  int calls = 0;
  Result<std::string> text(bool succeed) {
    ++calls;
    if (!succeed) return failure(1);
    return std::string(40, 'x');  // longer than a short-string buffer: a move leaves the source empty
  }
  Status done(bool succeed) {
    ++calls;
    if (!succeed) return failure(2);
    return {};
  }
};

// A value that refuses to be copied, and says when it is moved.
struct MoveOnly {
  explicit MoveOnly(int v) : value(std::make_unique<int>(v)) {}
  std::unique_ptr<int> value;
};

Result<MoveOnly> moveOnly(bool succeed) {
  if (!succeed) return failure(3);
  return MoveOnly(7);
}

// The value goes on in a Result of another type.
Result<std::size_t> lengthOf(Source& source, bool succeed) {
  auto text = FERRO_TRY(source.text(succeed));
  return text.size();
}

// A Status hands back the Error of a Result of any type.
Status checkedLength(Source& source, bool succeed) {
  if (FERRO_TRY(source.text(succeed)).empty()) return failure(9);
  return {};
}

// A Status step, then a value step, as one chain.
Result<int> chain(Source& source, bool firstSucceeds, bool secondSucceeds) {
  FERRO_TRY(source.done(firstSucceeds));
  auto text = FERRO_TRY(source.text(secondSucceeds));
  return static_cast<int>(text.size());
}

TEST(Try, PassesTheValueOnAndReturnsTheFirstErrorUnchanged) {
  struct Case {
    bool first;
    bool second;
    long wantCode;  // 0: success
    int wantCalls;
  } cases[] = {
      {true, true, 0, 2},
      {false, true, 2, 1},  // the second step never runs
      {true, false, 1, 2},
  };
  for (const auto& c : cases) {
    Source source;
    Result<int> got = chain(source, c.first, c.second);
    EXPECT_EQ(source.calls, c.wantCalls) << c.first << c.second;
    if (c.wantCode == 0) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, 40);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), failure(c.wantCode));
    }
  }
}

TEST(Try, WorksInFunctionsReturningAnotherResultTypeOrAStatus) {
  for (bool succeed : {true, false}) {
    Source source;
    Result<std::size_t> length = lengthOf(source, succeed);
    Status checked = checkedLength(source, succeed);
    EXPECT_EQ(source.calls, 2);  // once each
    EXPECT_EQ(length.ok(), succeed);
    EXPECT_EQ(checked.ok(), succeed);
    if (succeed) {
      EXPECT_EQ(*length, 40u);
    } else {
      EXPECT_EQ(length.error(), failure(1));
      EXPECT_EQ(checked.error(), failure(1));
    }
  }
}

TEST(Try, MovesTheValueOutOfATemporaryAndCopiesANamedResult) {
  auto run = [](Result<std::string>& named) -> Result<std::string> {
    std::string copied = FERRO_TRY(named);
    std::string moved = FERRO_TRY(std::move(named));
    return copied + moved;
  };
  Result<std::string> named = std::string(40, 'y');
  Result<std::string> both = run(named);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(*both, std::string(80, 'y'));
  ASSERT_TRUE(named.ok());
  EXPECT_TRUE(named->empty());  // moved out by the second, not the first
}

TEST(Try, TakesMoveOnlyValues) {
  auto take = [](bool succeed) -> Result<std::unique_ptr<int>> {
    MoveOnly held = FERRO_TRY(moveOnly(succeed));
    return std::move(held.value);
  };
  Result<std::unique_ptr<int>> got = take(true);
  ASSERT_TRUE(got.ok());
  ASSERT_NE(*got, nullptr);
  EXPECT_EQ(**got, 7);
  Result<std::unique_ptr<int>> failed = take(false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), failure(3));
}

TEST(Try, NestsAndSitsInsideLargerExpressions) {
  auto sum = [](std::vector<Result<int>> parts) -> Result<int> {
    int total = 0;
    for (auto& part : parts) total += FERRO_TRY(std::move(part)) * 2;
    return total;
  };
  EXPECT_EQ(*sum({1, 2, 3}), 12);
  Result<int> failed = sum({1, failure(4), failure(5)});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), failure(4));

  auto nested = [](Source& source, bool succeed) -> Result<std::size_t> {
    return FERRO_TRY(lengthOf(source, FERRO_TRY(source.text(succeed)).size() == 40)) + 1;
  };
  Source source;
  EXPECT_EQ(*nested(source, true), 41u);
  EXPECT_EQ(source.calls, 2);
  Source failing;
  EXPECT_EQ(nested(failing, false).error(), failure(1));
  EXPECT_EQ(failing.calls, 1);
}

// The older statement form keeps its meaning.
Result<std::size_t> declaring(Source& source, bool succeed, std::string& assigned) {
  FERRO_TRY(std::string text, source.text(succeed));
  FERRO_TRY(assigned, source.text(succeed));
  FERRO_TRY_STATUS(source.done(succeed));
  return text.size() + assigned.size();
}

TEST(Try, TheOlderStatementFormDeclaresOrAssigns) {
  Source source;
  std::string assigned;
  EXPECT_EQ(*declaring(source, true, assigned), 80u);
  EXPECT_EQ(source.calls, 3);
  Source failing;
  std::string untouched = "kept";
  EXPECT_EQ(declaring(failing, false, untouched).error(), failure(1));
  EXPECT_EQ(failing.calls, 1);
  EXPECT_EQ(untouched, "kept");
}

}  // namespace
}  // namespace platform
