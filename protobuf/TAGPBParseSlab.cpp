#include "protobuf/TAGPBParseSlab.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/core/Mutex.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define FV_SLAB_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define FV_SLAB_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#define FV_SLAB_QUARANTINE 1
#else
#define FV_SLAB_POISON(p, n) ((void)(p), (void)(n))
#define FV_SLAB_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace fv {

struct TAGPBParseSlabBlock {
  TAGPBParseSlabBlock* next;
  std::size_t size;
  // Whether the block came from the pool below (and goes back to it).
  bool pooled;
};

namespace {

using Block = TAGPBParseSlabBlock;

// A slab's first block is sized to its input (kTreeBytesPerInputByte per
// byte, about the least a tree of flat tables takes: 12 to 19 bytes a byte;
// the rest and deeply nested trees go on into further blocks), at most the
// size the pool below keeps. Until a slab takes a pooled block, the blocks
// after the first grow by an eighth of what it holds, so that the room a
// small tree leaves unused at the end of its last block stays within about
// that eighth; the first block of a large input, and every block after a
// pooled one, is pooled. Small blocks are sized in steps of kBlockStep, so
// that rounding does not add to that eighth.
constexpr std::size_t kSmallestBlockSize = 1 << 10;
constexpr std::size_t kBlockStep = 256;
constexpr std::size_t kTreeBytesPerInputByte = 17;
constexpr std::size_t kGrowthDivisor = 8;
constexpr std::size_t kPooledBlockSize = 64 << 10;
constexpr std::size_t kBlockHeader = 32;
static_assert(sizeof(Block) <= kBlockHeader);

// `bytes` rounded up to a whole kBlockStep, within the bounds.
std::size_t blockSizeFor(std::size_t bytes) {
  if (bytes >= kPooledBlockSize) return kPooledBlockSize;
  const std::size_t rounded = (bytes + kBlockStep - 1) / kBlockStep * kBlockStep;
  return std::min(std::max(kSmallestBlockSize, rounded), kPooledBlockSize);
}
std::size_t firstBlockSize(std::size_t inputBytes, std::size_t slabBytes) {
  if (inputBytes >= kPooledBlockSize / kTreeBytesPerInputByte) return kPooledBlockSize;
  return blockSizeFor(inputBytes * kTreeBytesPerInputByte + kBlockHeader + slabBytes);
}
// The free blocks the pool keeps however little is in use (see BlockPool).
constexpr std::size_t kKeptAtLeast = std::size_t{64} << 20;

// Full-size blocks, kept for the next parse once their slab is gone. Given
// back to malloc as soon as their slab went, a large tree's blocks merged
// at the top of the heap, which then shrank, and the next parse of the same
// size faulted every page in again (on a loaded machine several times the
// parse itself); kept here, a tree parsed while an earlier one is alive
// finds its room.
//
// A block is made only when a slab asks for one and none is free: making
// them ahead of use, in runs, left a process that parsed one tree holding
// the rest of the run (up to 2 MiB beyond the tree). What the pool keeps
// free is bounded: free blocks go back to the heap while they come to more
// than the larger of kKeptAtLeast and the blocks in use, so memory a burst
// of parses took is not held for ever. The free block taken next is the
// one given back last, whose pages are the likeliest to be in the cache.
// One lock per block taken and one per slab given back.
class BlockPool {
 public:
  static BlockPool& shared() {
    static BlockPool& pool = *new BlockPool;  // never destroyed: slabs may go while statics do
    return pool;
  }

  Block* take() {
    {
      platform::MutexLock lock(mutex_);
      if (Block* block = free_) {
        FV_SLAB_UNPOISON(block, kPooledBlockSize);
        free_ = block->next;
        freeBytes_ -= kPooledBlockSize;
        return block;
      }
    }
    // None free: a new one, allocated without holding the pool's lock, and
    // counted once it exists.
    auto* block = static_cast<Block*>(::operator new(kPooledBlockSize));
    block->size = kPooledBlockSize;
    block->pooled = true;
    platform::MutexLock lock(mutex_);
    heldBytes_ += kPooledBlockSize;
    return block;
  }

  // The pooled blocks of a chain; the others go back to the heap.
  void give(Block* chain) noexcept {
    Block* surplus = nullptr;
    {
      platform::MutexLock lock(mutex_);
      while (chain != nullptr) {
        Block* next = chain->next;
        if (chain->pooled) {
          quarantine(chain);
        } else {
          chain->next = surplus;
          surplus = chain;
        }
        chain = next;
      }
      while (free_ != nullptr && freeBytes_ > keptBound()) {
        Block* block = free_;
        FV_SLAB_UNPOISON(block, kPooledBlockSize);
        free_ = block->next;
        freeBytes_ -= kPooledBlockSize;
        heldBytes_ -= kPooledBlockSize;
        block->next = surplus;
        surplus = block;
      }
    }
    while (surplus != nullptr) {
      Block* next = surplus->next;
      ::operator delete(surplus);
      surplus = next;
    }
  }

  TAGPBParseSlab::PoolUsage usage() {
    platform::MutexLock lock(mutex_);
    return {heldBytes_, freeBytes_};
  }

 private:
  std::size_t keptBound() const REQUIRES(mutex_) { return std::max(kKeptAtLeast, heldBytes_ - freeBytes_); }

#if defined(FV_SLAB_QUARANTINE)
  // Under AddressSanitizer a freed block waits, poisoned, behind the
  // kQuarantined blocks freed after it before it can be handed out again, so
  // that a use of a freed tree is reported rather than read from the next.
  static constexpr std::size_t kQuarantined = 16;
  void quarantine(Block* block) REQUIRES(mutex_) {
    FV_SLAB_POISON(reinterpret_cast<std::byte*>(block) + kBlockHeader, kPooledBlockSize - kBlockHeader);
    freeBytes_ += kPooledBlockSize;
    Block*& slot = quarantined_[quarantineNext_];
    quarantineNext_ = (quarantineNext_ + 1) % kQuarantined;
    std::swap(slot, block);
    if (block == nullptr) return;
    freeBytes_ -= kPooledBlockSize;
    keep(block);
  }
  Block* quarantined_[kQuarantined] GUARDED_BY(mutex_) = {};
  std::size_t quarantineNext_ GUARDED_BY(mutex_) = 0;
#else
  void quarantine(Block* block) REQUIRES(mutex_) { keep(block); }
#endif

  void keep(Block* block) REQUIRES(mutex_) {
    block->next = free_;
    free_ = block;
    FV_SLAB_POISON(reinterpret_cast<std::byte*>(block) + kBlockHeader, kPooledBlockSize - kBlockHeader);
    freeBytes_ += kPooledBlockSize;
  }

  platform::Mutex mutex_;
  Block* free_ GUARDED_BY(mutex_) = nullptr;
  std::size_t heldBytes_ GUARDED_BY(mutex_) = 0;
  std::size_t freeBytes_ GUARDED_BY(mutex_) = 0;
};

Block* newBlock(std::size_t size) {
  if (size == kPooledBlockSize) return BlockPool::shared().take();
  auto* block = static_cast<Block*>(::operator new(size));
  block->size = size;
  block->pooled = false;
  return block;
}

}  // namespace

thread_local TAGPBParseSlab* TAGPBParseSlab::tCurrent = nullptr;

TAGPBParseSlab::Scope::Scope(std::size_t inputBytes) {
  if (tCurrent == nullptr) opened_ = tCurrent = open(inputBytes);
}

TAGPBParseSlab::Scope::~Scope() {
  if (opened_ == nullptr) return;
  tCurrent = nullptr;
  opened_->close();
}

TAGPBParseSlab* TAGPBParseSlab::open(std::size_t inputBytes) {
  // The slab itself is the first thing in its first block.
  const std::size_t slabBytes = (sizeof(TAGPBParseSlab) + kAlign - 1) / kAlign * kAlign;
  const std::size_t size = firstBlockSize(inputBytes, slabBytes);
  Block* block = newBlock(size);
  block->next = nullptr;
  auto* raw = reinterpret_cast<std::byte*>(block) + kBlockHeader;
  auto* slab = new (raw) TAGPBParseSlab;
  slab->blocks_ = block;
  slab->next_ = raw + slabBytes;
  slab->end_ = reinterpret_cast<std::byte*>(block) + size;
  slab->carvingBytes_ = size;
  return slab;
}

void TAGPBParseSlab::close() {
  // Nothing more is carved: the count of blocks carved replaces the bias,
  // less those already given back.
  const std::size_t settle = kOpenBias - carved_;
  if (holders_.fetch_sub(settle, std::memory_order_acq_rel) == settle) destroy();
}

void* TAGPBParseSlab::allocateInNewBlock(std::size_t bytes) {
  const std::size_t size = blocks_->size == kPooledBlockSize
                               ? kPooledBlockSize
                               : blockSizeFor(carvingBytes_ / kGrowthDivisor);
  // What does not fit the next block gets one of its own, and the block
  // being carved stays current.
  if (bytes > size - kBlockHeader) {
    Block* own = newBlock(bytes + kBlockHeader);
    own->next = blocks_->next;
    blocks_->next = own;
    ++carved_;
    return reinterpret_cast<std::byte*>(own) + kBlockHeader;
  }
  Block* block = newBlock(size);
  block->next = blocks_;
  blocks_ = block;
  carvingBytes_ += size;
  next_ = reinterpret_cast<std::byte*>(block) + kBlockHeader;
  end_ = reinterpret_cast<std::byte*>(block) + size;
  return allocate(bytes);
}

void TAGPBParseSlab::destroy() noexcept {
  Block* blocks = blocks_;
  this->~TAGPBParseSlab();
  BlockPool::shared().give(blocks);
}

TAGPBParseSlab::PoolUsage TAGPBParseSlab::poolUsage() { return BlockPool::shared().usage(); }

namespace {
// A tagged block's header: the slab it was carved from (or null), and
// under AddressSanitizer its size.
struct TaggedHeader {
  TAGPBParseSlab* slab;
#if defined(__SANITIZE_ADDRESS__)
  std::size_t bytes;
#endif
};
constexpr std::size_t kTaggedHeader = sizeof(TaggedHeader);
static_assert(kTaggedHeader % kTAGPBSlabAlign == 0);
}  // namespace

void* TAGPBAllocateTagged(std::size_t bytes) {
  TAGPBParseSlab* slab = TAGPBParseSlab::current();
  const std::size_t size = kTaggedHeader + bytes;
  auto* block = static_cast<std::byte*>(slab ? slab->allocate(size) : ::operator new(size));
#if defined(__SANITIZE_ADDRESS__)
  new (block) TaggedHeader{slab, size};
#else
  new (block) TaggedHeader{slab};
#endif
  return block + kTaggedHeader;
}

void TAGPBFreeTagged(void* block) noexcept {
  auto* start = static_cast<std::byte*>(block) - kTaggedHeader;
  const TaggedHeader header = *reinterpret_cast<const TaggedHeader*>(start);
  if (header.slab) {
#if defined(__SANITIZE_ADDRESS__)
    TAGPBPoisonGivenBack(start, header.bytes);
#endif
    header.slab->release();
  } else {
    ::operator delete(start);
  }
}

}  // namespace fv
