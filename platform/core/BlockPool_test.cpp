#include "platform/core/BlockPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "platform/core/Value.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace platform {
namespace {

// More blocks than a thread keeps per size, so that batches go to the depot
// and come back from it.
constexpr int kMany = 3000;

struct Held {
  void* block;
  std::size_t bytes;
};

std::vector<Held> takeBlocks(std::size_t bytes, int count) {
  std::vector<Held> held;
  for (int i = 0; i < count; ++i) {
    void* b = blockpool::allocate(bytes);
    std::memset(b, static_cast<int>((i + bytes) & 0xff), bytes);
    held.push_back({b, bytes});
  }
  return held;
}

// Every block still holds what was written into it: none was handed out twice.
void expectIntact(const std::vector<Held>& held) {
  std::set<void*> distinct;
  for (std::size_t i = 0; i < held.size(); ++i) {
    const auto* bytes = static_cast<const unsigned char*>(held[i].block);
    const auto pattern = static_cast<unsigned char>((i + held[i].bytes) & 0xff);
    for (std::size_t k = 0; k < held[i].bytes; ++k) ASSERT_EQ(bytes[k], pattern) << i << " " << k;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(held[i].block) % 16, 0u);
    distinct.insert(held[i].block);
  }
  EXPECT_EQ(distinct.size(), held.size());
}

void giveBack(const std::vector<Held>& held) {
  for (const auto& h : held) blockpool::deallocate(h.block, h.bytes);
}

TEST(BlockPoolTest, BlocksOfEverySizeAreDistinctAlignedAndReused) {
  for (std::size_t bytes : {1, 16, 17, 40, 64, 96, 127, 128, 129, 200, 720, 1023, 1024}) {
    SCOPED_TRACE(bytes);
    auto first = takeBlocks(bytes, kMany);
    expectIntact(first);
    giveBack(first);
    auto second = takeBlocks(bytes, kMany);
    expectIntact(second);
    giveBack(second);
  }
}

TEST(BlockPoolTest, BlocksFreedOnOtherThreadsServeEveryThread) {
  // One thread takes, another frees and ends; the first takes again and the
  // blocks it gets are whole and distinct.
  auto held = takeBlocks(48, kMany);
  std::thread([&] { giveBack(held); }).join();
  auto again = takeBlocks(48, 2 * kMany);
  expectIntact(again);
  std::thread([&] {
    auto mine = takeBlocks(48, kMany);
    expectIntact(mine);
    giveBack(again);
    giveBack(mine);
  }).join();
}

TEST(BlockPoolTest, ValuesMadeOnOneThreadAreFreedOnAnother) {
  std::vector<Value> trees;
  for (int i = 0; i < 200; ++i) {
    trees.push_back(Value::dictionary(
        {{"id", i}, {"items", Value::array({Value::dictionary({{"n", i}}), Value::array({i, "text"})})}}));
  }
  std::thread([moved = std::move(trees)]() mutable { moved.clear(); }).join();
  const Value after = Value::array({Value::dictionary({{"still", "whole"}})});
  EXPECT_EQ(after[0]["still"].asString(), "whole");
}

// Made on a thread before the thread first uses the pool, so it is destroyed
// after the thread's cache has gone back to the depot: what it takes and
// frees then must still be pool blocks, whole, distinct and never lost.
struct TakesAtThreadEnd {
  std::vector<Held>* kept = nullptr;
  ~TakesAtThreadEnd() {
    auto held = takeBlocks(80, kMany);
    expectIntact(held);
    giveBack(held);
    if (kept) *kept = takeBlocks(80, 3);
  }
};
thread_local TakesAtThreadEnd tTakesAtThreadEnd;

TEST(BlockPoolTest, BlocksTakenAndFreedAsAThreadEndsAreNotLost) {
  std::vector<Held> kept;
  const std::size_t takenBefore = blockpool::blocksTaken(80);
  std::thread([&] {
    tTakesAtThreadEnd.kept = &kept;
    giveBack(takeBlocks(80, 10));
  }).join();
  ASSERT_EQ(kept.size(), 3u);
  // Every other block the thread took, before and after its cache went
  // back, is back in the depot: none stays in a cache nobody will empty.
  EXPECT_EQ(blockpool::blocksTaken(80), takenBefore + kept.size());
  expectIntact(kept);
  giveBack(kept);
#if defined(__SANITIZE_ADDRESS__)
  // Free blocks link through poisoned memory, where the leak checker does not
  // look: a block the pool holds must stay reachable from its slab list.
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

// Bursts of blocks of one size, each freed before the next of another size
// is taken: the pool gives back the slabs beyond its bound rather than
// holding the sum of every size's peak.
TEST(BlockPoolTest, FreeSlabsBeyondTheBoundGoBackToTheHeap) {
  constexpr std::size_t kMiB = 1 << 20;
  const blockpool::Usage before = blockpool::usage();
  for (std::size_t bytes : {256, 512, 1024}) giveBack(takeBlocks(bytes, 40000));  // 10, 20 and 40 MB
  // Held for good, the bursts would add 70 MB; given back, what stays is the
  // 32 MiB of free blocks kept and the slabs that blocks in this thread's
  // cache (and, in sanitizer builds, its quarantine) still pin.
  EXPECT_LE(blockpool::usage().heldBytes, before.heldBytes + 40 * kMiB);
  // What stays is whole: blocks of the sizes given back are handed out anew.
  for (std::size_t bytes : {256, 1024}) {
    auto again = takeBlocks(bytes, kMany);
    expectIntact(again);
    giveBack(again);
  }
}

#if defined(__SANITIZE_ADDRESS__)
// A Value array freed while a reference into it is kept, and the next array
// made: reading through the reference is a use after free the sanitizer
// must report, however soon the pool could reuse the block.
void readFreedArrayThroughAKeptReference() {
  const Value* kept = nullptr;
  {
    const Value first = Value::array({Value("first array's text")});
    kept = &first[0];
  }
  const Value next = Value::array({Value("next array's text")});
  std::fprintf(stderr, "read: %s\n", kept->asString().c_str());
}

TEST(BlockPoolDeathTest, UseOfAFreedPooledBlockIsReported) {
  EXPECT_DEATH(readFreedArrayThroughAKeptReference(), "use-after-poison");
}

// The same for a long text read through a StringRef kept past its Value.
void readFreedTextThroughAKeptView() {
  StringRef kept;
  {
    const Value first("first value's long text");
    kept = first.asString();
  }
  const Value next("next value's long text!");
  std::fprintf(stderr, "read: %c\n", kept[0]);
}

TEST(BlockPoolDeathTest, UseOfAFreedTextThroughAKeptViewIsReported) {
  EXPECT_DEATH(readFreedTextThroughAKeptView(), "use-after-poison");
}
#endif

}  // namespace
}  // namespace platform
