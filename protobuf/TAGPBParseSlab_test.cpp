#include "protobuf/TAGPBParseSlab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protobuf/TAGPBTestSupport.h"
#include "protobuf/TAGPContainerFormat.h"

namespace fv {
namespace {

using pbtest::raisedBy;

TEST(TAGPBParseSlab, OnlyTheOutermostScopeOpensASlabAndClosingItEndsCarving) {
  EXPECT_EQ(TAGPBParseSlab::current(), nullptr);
  std::shared_ptr<int> kept;
  {
    TAGPBParseSlab::Scope outer;
    TAGPBParseSlab* slab = TAGPBParseSlab::current();
    ASSERT_NE(slab, nullptr);
    {
      TAGPBParseSlab::Scope inner;
      EXPECT_EQ(TAGPBParseSlab::current(), slab);
    }
    EXPECT_EQ(TAGPBParseSlab::current(), slab);
    kept = std::allocate_shared<int>(TAGPBSlabAllocator<int>(), 7);
  }
  EXPECT_EQ(TAGPBParseSlab::current(), nullptr);
  EXPECT_EQ(*kept, 7);  // the slab lives on while a block carved from it does
  // Outside a parse the same allocators take from the heap.
  auto heap = std::allocate_shared<int>(TAGPBSlabAllocator<int>(), 8);
  void* tagged = TAGPBAllocateTagged(24);
  std::memset(tagged, 1, 24);
  TAGPBFreeTagged(tagged);
  EXPECT_EQ(*heap, 8);
}

// Every block carved from a slab, each given back by whoever holds it last:
// a large block among small ones, given back in any order, from any thread.
// (The sanitizer build reports memory used after its slab was given back,
// and a slab never given back as a leak.)
TEST(TAGPBParseSlab, ASlabIsGivenBackOnceItsLastBlockIsWhateverOrderTheyGoIn) {
  std::vector<std::shared_ptr<std::string>> strings;
  std::shared_ptr<std::vector<char>> large;
  {
    TAGPBParseSlab::Scope scope;
    for (int i = 0; i < 5000; ++i) {
      strings.push_back(std::allocate_shared<std::string>(TAGPBSlabAllocator<std::string>(), std::to_string(i)));
    }
    large = std::allocate_shared<std::vector<char>>(TAGPBSlabAllocator<std::vector<char>>());
    strings.erase(strings.begin(), strings.begin() + 100);  // given back while the parse still runs
  }
  EXPECT_EQ(*strings.front(), "100");
  std::thread other([half = std::vector(strings.begin() + 2000, strings.end())]() mutable { half.clear(); });
  strings.resize(2000);
  other.join();
  EXPECT_EQ(*strings.back(), "2099");
  strings.clear();
  EXPECT_TRUE(large->empty());
}

// The messages and arrays of a parse are carved from its slab; what is kept
// of the tree stays whole after the root and the rest are gone, and a parse
// that raises half way leaves its message usable.
TEST(TAGPBParseSlab, WhatIsKeptOfAParsedTreeOutlivesTheRestAndAFailedParseKeepsWhatItRead) {
  auto resource = TAGPResource::message();
  for (int i = 0; i < 300; ++i) {
    auto value = TAGPValue::message();
    value->setType(TAGPValue_TypeList);
    auto item = TAGPValue::message();
    item->setString("item " + std::to_string(i));
    value->listItemArray()->addObject(std::shared_ptr<platform::Object>(item));
    resource->valueArray()->addObject(std::shared_ptr<platform::Object>(value));
  }
  const platform::Bytes bytes = resource->data();

  auto parsed = TAGPResource::parseFromData(bytes, TAGPServingRoot::extensionRegistry());
  auto last = parsed->valueArray()->lastObject().asObject<TAGPValue>();
  auto items = last->listItemArray();
  parsed.reset();
  std::thread([&] { last.reset(); }).join();
  EXPECT_EQ(items->firstObject().asObject<TAGPValue>()->string(), "item 299");

  platform::Bytes cut(bytes.begin(), bytes.end() - 3);
  auto partial = TAGPResource::message();
  EXPECT_EQ(raisedBy([&] { partial->mergeFromData(cut); }).rfind("NSParseErrorException", 0), 0u);
  EXPECT_EQ(partial->valueArray()->count(), 299u);
  partial->valueArray()->addObject(std::shared_ptr<platform::Object>(TAGPValue::message()));
  EXPECT_EQ(partial->valueArray()->count(), 300u);
}

// A message parsed from data is carved from its own parse's slab with its
// tree: it stays whole when its tree is cleared, is changed and parsed into
// again after that slab closed (the new parts from the heap and a new
// slab), and is let go of on another thread; a parse that raises gives its
// root back. (The sanitizer build reports a use after the slab went, and a
// root or slab never given back as a leak.)
TEST(TAGPBParseSlab, ARootParsedFromDataLivesInItsTreesSlabThroughLaterChanges) {
  auto resource = TAGPResource::message();
  for (int i = 0; i < 3; ++i) {
    auto value = TAGPValue::message();
    value->setType(TAGPValue_TypeString);
    value->setString("value " + std::to_string(i));
    resource->valueArray()->addObject(std::shared_ptr<platform::Object>(value));
  }
  const platform::Bytes bytes = resource->data();

  auto parsed = TAGPResource::parseFromData(bytes, TAGPServingRoot::extensionRegistry());
  auto kept = parsed->valueArray()->firstObject().asObject<TAGPValue>();
  parsed->clear();
  EXPECT_EQ(parsed->valueArray()->count(), 0u);
  EXPECT_EQ(kept->string(), "value 0");
  parsed->setVersion("a version longer than a string holds in place");
  parsed->mergeFromData(bytes, TAGPServingRoot::extensionRegistry());
  ASSERT_EQ(parsed->valueArray()->count(), 3u);
  EXPECT_EQ(parsed->valueArray()->lastObject().asObject<TAGPValue>()->string(), "value 2");
  EXPECT_EQ(parsed->version(), "a version longer than a string holds in place");
  std::thread([&] { parsed.reset(); }).join();
  EXPECT_EQ(kept->string(), "value 0");

  const platform::Bytes cut(bytes.begin(), bytes.end() - 3);
  EXPECT_EQ(raisedBy([&] { TAGPResource::parseFromData(cut); }).rfind("NSParseErrorException", 0), 0u);
}

// Pieces carved up to a block's very end and past it, in slabs of small
// growing blocks and of pooled ones: each piece is wholly writable and
// apart from the others (the sanitizer build reports a piece that runs
// past its block), whatever piece size meets the boundary.
TEST(TAGPBParseSlab, PiecesUpToAndPastABlocksEndAreWholeAndApart) {
  const struct {
    std::size_t inputBytes;  // sizes the first block
    std::size_t pieceBytes;
    int pieces;
  } cases[] = {
      {0, 8, 2000},          {0, 24, 700},          {0, 1000, 40},   {0, 4096, 12},
      {1 << 20, 8, 20000},   {1 << 20, 4096, 40},   {1 << 20, 65000, 4},
      {1 << 20, 65536, 3},  // larger than a pooled block can hold: blocks of their own
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pieceBytes) + "-byte pieces after an input of " + std::to_string(c.inputBytes));
    std::vector<std::pair<unsigned char*, std::size_t>> carved;
    {
      TAGPBParseSlab::Scope scope(c.inputBytes);
      TAGPBParseSlab* slab = TAGPBParseSlab::current();
      for (int i = 0; i < c.pieces; ++i) {
        auto* piece = static_cast<unsigned char*>(slab->allocate(c.pieceBytes));
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(piece) % kTAGPBSlabAlign, 0u);
        std::memset(piece, i & 0xff, c.pieceBytes);
        carved.emplace_back(piece, static_cast<std::size_t>(i & 0xff));
      }
      for (const auto& [piece, fill] : carved) {
        ASSERT_EQ(piece[0], fill);
        ASSERT_EQ(piece[c.pieceBytes - 1], fill) << "a later piece overlapped this one";
      }
      for (std::size_t i = 0; i < carved.size(); ++i) slab->release();
    }
  }
}

// Full-size blocks carved from one slab (each in a block of its own, a
// parse's large tree): the slab, closed, lives until each is given back.
TAGPBParseSlab* slabOfFullBlocks(int blocks) {
  TAGPBParseSlab::Scope scope(std::size_t{1} << 20);  // a large input takes pooled blocks from the start
  TAGPBParseSlab* slab = TAGPBParseSlab::current();
  for (int i = 0; i < blocks; ++i) slab->allocate(60 << 10);
  return slab;
}
void giveBackEveryBlock(TAGPBParseSlab* slab, int blocks) {
  for (int i = 0; i < blocks; ++i) slab->release();
}

// The pool keeps what a tree parsed beside a live one needs, and gives back
// free blocks beyond the larger of 64 MiB and the blocks in use.
TEST(TAGPBParseSlab, ThePoolKeepsFreeBlocksUpToItsBoundAndGivesBackTheRest) {
  constexpr std::size_t kMiB = 1 << 20;
  constexpr int kBlocks = 1200;  // 75 MiB
  const auto withinBound = [&](const TAGPBParseSlab::PoolUsage& u) {
    return u.freeBytes <= std::max(64 * kMiB, u.heldBytes - u.freeBytes);
  };
  TAGPBParseSlab* live = slabOfFullBlocks(kBlocks);
  TAGPBParseSlab* next = slabOfFullBlocks(kBlocks);
  const auto peak = TAGPBParseSlab::poolUsage();
  EXPECT_GE(peak.heldBytes, 150 * kMiB);

  giveBackEveryBlock(next, kBlocks);
  const auto oneLive = TAGPBParseSlab::poolUsage();
  EXPECT_TRUE(withinBound(oneLive));
  EXPECT_GE(oneLive.freeBytes, 73 * kMiB) << "the next tree's room is kept while one is alive";

  giveBackEveryBlock(live, kBlocks);
  const auto noneLive = TAGPBParseSlab::poolUsage();
  EXPECT_TRUE(withinBound(noneLive));
  EXPECT_LE(noneLive.heldBytes, peak.heldBytes - 80 * kMiB);
}

// The pool makes a block only when a slab needs one: a parse whose tree is
// kept leaves the pool with no more free blocks than it had, so a process
// that parsed one tree holds that tree and no room made ahead of it. The
// pool's free blocks are taken first (by a slab of full blocks, given back
// after), so that the parse has to make its own.
std::shared_ptr<TAGPResource> resourceOfAboutBytes(std::size_t bytes) {
  auto resource = TAGPResource::message();
  // A large tree is sized once per many additions, not after each (which
  // would size the growing tree again every time).
  const int step = std::max(1, static_cast<int>(bytes / 2000));
  for (int i = 0; i % step != 0 || resource->serializedSize() < bytes; ++i) {
    resource->keyArray()->addObject(platform::Value("key_" + std::to_string(i)));
    auto value = TAGPValue::message();
    value->setType(TAGPValue_TypeList);
    for (int k = 0; k < 3; ++k) {
      auto item = TAGPValue::message();
      item->setInteger(i * 3 + k);
      value->listItemArray()->addObject(std::shared_ptr<platform::Object>(item));
    }
    resource->valueArray()->addObject(std::shared_ptr<platform::Object>(value));
  }
  return resource;
}

TEST(TAGPBParseSlab, AParseMakesNoPooledBlockAheadOfUse) {
  const platform::Bytes bytes = resourceOfAboutBytes(std::size_t{60} << 10)->data();
  // Take every free block the pool can hand out: a take that does not
  // lower the free bytes made a new block.
  int drained = 0;
  std::shared_ptr<TAGPResource> parsed;
  TAGPBParseSlab::PoolUsage before{};
  {
    TAGPBParseSlab::Scope scope(std::size_t{1} << 20);
    TAGPBParseSlab* slab = TAGPBParseSlab::current();
    slab->allocate(60 << 10);  // fills the slab's first block: each piece after it takes a block
    ++drained;
    const std::size_t most = TAGPBParseSlab::poolUsage().heldBytes / (std::size_t{64} << 10) + 2;
    for (std::size_t i = 0; i < most; ++i) {
      const auto was = TAGPBParseSlab::poolUsage();
      slab->allocate(60 << 10);
      ++drained;
      if (TAGPBParseSlab::poolUsage().freeBytes >= was.freeBytes) break;
    }
    before = TAGPBParseSlab::poolUsage();
    // A parse run inside this scope would carve from the drained slab; on
    // another thread it opens a slab of its own.
    std::thread([&] { parsed = TAGPResource::parseFromData(bytes); }).join();
    const auto after = TAGPBParseSlab::poolUsage();
    EXPECT_GT(after.heldBytes, before.heldBytes) << "the parse made blocks of its own";
    EXPECT_LE(after.freeBytes, before.freeBytes) << "and none beyond what it carves";
    for (int i = 0; i < drained; ++i) slab->release();
  }
  ASSERT_NE(parsed, nullptr);
  EXPECT_GT(parsed->keyArray()->count(), 0u);
}

// Trees at the edges of how a slab takes its room, each parsed whole, a
// sub-message kept past its root, and every pooled block it took back in
// the pool once the tree is gone.
std::shared_ptr<TAGPResource> resourceWithOneCallOf(int properties) {
  auto resource = TAGPResource::message();
  auto call = TAGPFunctionCall::message();
  call->setFunction(7);
  for (int i = 0; i < properties; ++i) call->propertyArray()->addInt32(i);
  resource->macroArray()->addObject(std::shared_ptr<platform::Object>(call));
  resource->keyArray()->addObject(platform::Value("after the call"));
  return resource;
}

TEST(TAGPBParseSlab, TreesAtTheSlabsEdgesParseWholeAndGiveTheirBlocksBack) {
  const struct {
    const char* name;
    std::shared_ptr<TAGPResource> resource;
  } cases[] = {
      {"an empty message", TAGPResource::message()},
      {"an input just below the one that starts with a pooled block", resourceOfAboutBytes(3600)},
      {"an input just above it", resourceOfAboutBytes(4000)},
      {"a tree over many pooled blocks", resourceOfAboutBytes(std::size_t{200} << 10)},
      {"a repeated field larger than a block", resourceWithOneCallOf(100000)},
  };
  for (const auto& c : cases) {
    const platform::Bytes bytes = c.resource->data();
    SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(bytes.size()) + " bytes");
    const auto inUse = [] {
      const auto usage = TAGPBParseSlab::poolUsage();
      return usage.heldBytes - usage.freeBytes;
    };
    const std::size_t inUseBefore = inUse();
    auto parsed = TAGPResource::parseFromData(bytes, TAGPServingRoot::extensionRegistry());
    ASSERT_TRUE(parsed->isEqual(*c.resource));
    // The last message of the last non-empty message field, kept alone.
    std::shared_ptr<platform::Object> kept;
    std::shared_ptr<platform::Object> original;
    for (const auto& [mine, theirs] : {std::pair{parsed->valueArray(), c.resource->valueArray()},
                                       std::pair{parsed->macroArray(), c.resource->macroArray()}}) {
      if (mine->count() == 0) continue;
      kept = mine->lastObject().asObject();
      original = theirs->lastObject().asObject();
    }
    parsed.reset();
    if (kept) {
      EXPECT_TRUE(kept->isEqual(*original));
    }
    kept.reset();
    EXPECT_EQ(inUse(), inUseBefore) << "every pooled block the parse took is free again";
  }
}

std::size_t pooledBytesInUse() {
  const auto usage = TAGPBParseSlab::poolUsage();
  return usage.heldBytes - usage.freeBytes;
}

constexpr std::size_t kPooledBlock = std::size_t{64} << 10;

// Blocks released while a batch is open on the thread: those of the slab
// it took first are counted and given back when the outermost batch
// closes, those of any other slab at once.
TEST(TAGPBParseSlab, ABatchGivesItsSlabsBlocksBackWhenItClosesAndOtherSlabsAtOnce) {
  const std::size_t before = pooledBytesInUse();
  std::shared_ptr<int> first[2];
  std::shared_ptr<int> second;
  {
    TAGPBParseSlab::Scope scope(100000);  // an input this large starts with a pooled block
    first[0] = std::allocate_shared<int>(TAGPBSlabAllocator<int>(), 1);
    first[1] = std::allocate_shared<int>(TAGPBSlabAllocator<int>(), 2);
  }
  {
    TAGPBParseSlab::Scope scope(100000);
    second = std::allocate_shared<int>(TAGPBSlabAllocator<int>(), 3);
  }
  ASSERT_EQ(pooledBytesInUse(), before + 2 * kPooledBlock);
  {
    TAGPBParseSlab::ReleaseBatch batch;
    {
      TAGPBParseSlab::ReleaseBatch nested;
      first[0].reset();
    }
    second.reset();
    EXPECT_EQ(pooledBytesInUse(), before + kPooledBlock) << "another slab's block goes back at once";
    first[1].reset();
    EXPECT_EQ(pooledBytesInUse(), before + kPooledBlock) << "the batch's slab lives until the batch closes";
  }
  EXPECT_EQ(pooledBytesInUse(), before);
}

// A tree whose messages hold pieces of two parses (a sub-message parsed
// into again), and a message made outside any parse holding parsed ones:
// each slab goes back once the last of its pieces is gone, whichever part
// goes first and on whichever thread.
TEST(TAGPBParseSlab, ATreeHoldingPiecesOfSeveralParsesGivesEachSlabBack) {
  const platform::Bytes bytes = resourceOfAboutBytes(std::size_t{20} << 10)->data();
  const platform::Bytes more = resourceOfAboutBytes(std::size_t{10} << 10)->data();
  const std::size_t before = pooledBytesInUse();
  for (const bool rootFirst : {true, false}) {
    SCOPED_TRACE(rootFirst ? "the root goes first" : "the kept part goes first");
    auto parsed = TAGPResource::parseFromData(bytes, TAGPServingRoot::extensionRegistry());
    auto value = parsed->valueArray()->firstObject().asObject<TAGPValue>();
    auto again = TAGPResource::parseFromData(more, TAGPServingRoot::extensionRegistry());
    for (std::size_t i = 0; i < again->valueArray()->count(); ++i) {
      value->listItemArray()->addObject(again->valueArray()->objectAtIndex(i));
    }
    again.reset();
    value->mergeFromData(value->data());  // pieces of a third parse in a message of the first
    auto holder = TAGPResource::message();
    holder->valueArray()->addObject(std::shared_ptr<platform::Object>(value));
    value.reset();
    if (rootFirst) {
      parsed.reset();
      std::thread([&] { holder.reset(); }).join();
    } else {
      std::thread([&] { holder.reset(); }).join();
      parsed.reset();
    }
    EXPECT_EQ(pooledBytesInUse(), before);
  }
}

// A small parse carves its tree from a first block sized to its input and
// blocks growing from it, and takes nothing from the pool, so that a kept
// small tree holds about what it needs rather than a full-size block: a
// flat one (about 20 bytes a byte) and a nested one (about 50).
std::shared_ptr<TAGPResource> smallFlatResource() {
  auto resource = TAGPResource::message();
  for (int i = 0; i < 40; ++i) {
    resource->keyArray()->addObject(platform::Value("key_" + std::to_string(i)));
    auto property = TAGPProperty::message();
    property->setKey(i);
    property->setValue(2 * i);
    resource->propertyArray()->addObject(std::shared_ptr<platform::Object>(property));
  }
  return resource;
}
std::shared_ptr<TAGPResource> smallNestedResource() {
  auto resource = TAGPResource::message();
  for (int i = 0; i < 5; ++i) {
    auto value = TAGPValue::message();
    resource->valueArray()->addObject(std::shared_ptr<platform::Object>(value));
    for (int level = 0; level < 40; ++level) {
      value->setType(TAGPValue_TypeList);
      auto item = TAGPValue::message();
      value->listItemArray()->addObject(std::shared_ptr<platform::Object>(item));
      value = item;
    }
    value->setString("leaf " + std::to_string(i));
  }
  return resource;
}

TEST(TAGPBParseSlab, ASmallParseTakesNoFullSizeBlock) {
  for (const auto& make : {smallFlatResource, smallNestedResource}) {
    const auto resource = make();
    const platform::Bytes bytes = resource->data();
    ASSERT_LT(bytes.size(), 1024u);
    const auto before = TAGPBParseSlab::poolUsage();
    auto parsed = TAGPResource::parseFromData(bytes);
    const auto after = TAGPBParseSlab::poolUsage();
    EXPECT_EQ(after.heldBytes, before.heldBytes) << bytes.size() << " bytes";
    EXPECT_EQ(after.freeBytes, before.freeBytes) << bytes.size() << " bytes";
    EXPECT_TRUE(parsed->isEqual(*resource));
  }
}

#if defined(__SANITIZE_ADDRESS__)
// A parsed message's text, read through a reference kept after the message
// is gone while its sibling keeps their slab alive: the sanitizer must
// report it, though the memory is still the slab's.
void readAFreedTextWhileASiblingKeepsTheSlab() {
  auto resource = TAGPResource::message();
  for (int i = 0; i < 2; ++i) {
    auto value = TAGPValue::message();
    value->setString("text " + std::to_string(i));
    resource->valueArray()->addObject(std::shared_ptr<platform::Object>(value));
  }
  auto parsed = TAGPResource::parseFromData(resource->data(), TAGPServingRoot::extensionRegistry());
  auto first = parsed->valueArray()->firstObject().asObject<TAGPValue>();
  const auto sibling = parsed->valueArray()->lastObject().asObject<TAGPValue>();
  const std::string& text = first->string();
  parsed.reset();
  first.reset();
  std::fprintf(stderr, "read: %s beside %s\n", text.c_str(), sibling->string().c_str());
}

// The same with a field of the freed message itself.
void readAFreedMessageWhileASiblingKeepsTheSlab() {
  auto resource = TAGPResource::message();
  for (int i = 0; i < 2; ++i) {
    auto value = TAGPValue::message();
    value->setType(TAGPValue_TypeList);
    resource->valueArray()->addObject(std::shared_ptr<platform::Object>(value));
  }
  auto parsed = TAGPResource::parseFromData(resource->data(), TAGPServingRoot::extensionRegistry());
  auto first = parsed->valueArray()->firstObject().asObject<TAGPValue>();
  const auto sibling = parsed->valueArray()->lastObject().asObject<TAGPValue>();
  const TAGPValue* kept = first.get();
  parsed.reset();
  first.reset();
  std::fprintf(stderr, "read: %d beside %d\n", static_cast<int>(kept->type()), static_cast<int>(sibling->type()));
}

// The same with an element of a repeated field, whose elements live in
// the freed message's storage.
void readAFreedArrayElementWhileASiblingKeepsTheSlab() {
  auto resource = TAGPResource::message();
  resource->keyArray()->addObject("a key long enough to be held apart");
  resource->valueArray()->addObject(std::shared_ptr<platform::Object>(TAGPValue::message()));
  auto parsed = TAGPResource::parseFromData(resource->data(), TAGPServingRoot::extensionRegistry());
  const auto sibling = parsed->valueArray()->firstObject().asObject<TAGPValue>();
  const platform::Value& key = *static_cast<const platform::Value*>(parsed->keyArray()->data());
  parsed.reset();
  std::fprintf(stderr, "read: %s beside %d\n", key.description().c_str(), static_cast<int>(sibling->type()));
}

TEST(TAGPBParseSlabDeathTest, UseOfAFreedTextOrMessageIsReportedWhileASiblingKeepsTheSlab) {
  EXPECT_DEATH(readAFreedTextWhileASiblingKeepsTheSlab(), "use-after-poison");
  EXPECT_DEATH(readAFreedMessageWhileASiblingKeepsTheSlab(), "use-after-poison");
  EXPECT_DEATH(readAFreedArrayElementWhileASiblingKeepsTheSlab(), "use-after-poison");
}
#endif

}  // namespace
}  // namespace fv
