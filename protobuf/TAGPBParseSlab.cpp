#include "protobuf/TAGPBParseSlab.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define FV_SLAB_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define FV_SLAB_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define FV_SLAB_POISON(p, n) ((void)(p), (void)(n))
#define FV_SLAB_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace fv {

struct TAGPBParseSlabBlock {
  TAGPBParseSlabBlock* next;
  std::size_t size;
};

namespace {

using Block = TAGPBParseSlabBlock;

// Blocks grow from a few messages' worth, so that a small parse stays
// small, to the size the pool below keeps.
constexpr std::size_t kFirstBlockSize = 4 << 10;
constexpr std::size_t kPooledBlockSize = 64 << 10;
constexpr std::size_t kBlockHeader = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
static_assert(sizeof(Block) <= kBlockHeader);

// Full-size blocks, made kBlocksPerRun at a time in one allocation and kept
// for the next parse once their slab is gone, never given back. Given back
// to malloc, a large tree's blocks merged at the top of the heap, which then
// shrank, and the next parse of the same size faulted every page in again
// (on a loaded machine several times the parse itself); allocated one by
// one and kept, they pushed what others allocate (the element blocks of
// large arrays) to the top of the heap, where the same happened to those.
// What the pool keeps is bounded by the most blocks in use at one time.
// One lock per block taken and one per slab given back.
class BlockPool {
 public:
  static BlockPool& shared() {
    static BlockPool& pool = *new BlockPool;  // never destroyed: slabs may go while statics do
    return pool;
  }

  Block* take() {
    std::lock_guard lock(mutex_);
    if (free_ == nullptr) addRun();
    Block* block = free_;
    FV_SLAB_UNPOISON(block, kPooledBlockSize);
    free_ = block->next;
    return block;
  }

  // The pooled blocks of a chain; the others go back to the heap.
  void give(Block* chain) noexcept {
    std::lock_guard lock(mutex_);
    while (chain != nullptr) {
      Block* next = chain->next;
      if (chain->size == kPooledBlockSize) {
        chain->next = free_;
        free_ = chain;
        FV_SLAB_POISON(reinterpret_cast<std::byte*>(chain) + kBlockHeader, kPooledBlockSize - kBlockHeader);
      } else {
        ::operator delete(chain);
      }
      chain = next;
    }
  }

 private:
  static constexpr std::size_t kBlocksPerRun = 32;
  static constexpr std::size_t kRunSize = kBlocksPerRun * kPooledBlockSize;

  void addRun() {
    auto* run = static_cast<std::byte*>(::operator new(kRunSize));
    for (std::size_t i = kBlocksPerRun; i-- > 0;) {
      auto* block = reinterpret_cast<Block*>(run + i * kPooledBlockSize);
      block->size = kPooledBlockSize;
      block->next = free_;
      free_ = block;
    }
  }

  std::mutex mutex_;
  Block* free_ = nullptr;
};

Block* newBlock(std::size_t size) {
  if (size == kPooledBlockSize) return BlockPool::shared().take();
  auto* block = static_cast<Block*>(::operator new(size));
  block->size = size;
  return block;
}

}  // namespace

thread_local TAGPBParseSlab* TAGPBParseSlab::tCurrent = nullptr;

TAGPBParseSlab::Scope::Scope() {
  if (tCurrent == nullptr) opened_ = tCurrent = open();
}

TAGPBParseSlab::Scope::~Scope() {
  if (opened_ == nullptr) return;
  tCurrent = nullptr;
  opened_->close();
}

TAGPBParseSlab* TAGPBParseSlab::open() {
  // The slab itself is the first thing in its first block.
  Block* block = newBlock(kFirstBlockSize);
  block->next = nullptr;
  auto* raw = reinterpret_cast<std::byte*>(block) + kBlockHeader;
  auto* slab = new (raw) TAGPBParseSlab;
  slab->blocks_ = block;
  slab->next_ = raw + (sizeof(TAGPBParseSlab) + kAlign - 1) / kAlign * kAlign;
  slab->end_ = reinterpret_cast<std::byte*>(block) + kFirstBlockSize;
  slab->nextBlockSize_ = kFirstBlockSize * 2;
  return slab;
}

void TAGPBParseSlab::close() {
  // Nothing more is carved: the count of blocks carved replaces the bias,
  // less those already given back.
  const std::size_t settle = kOpenBias - carved_;
  if (holders_.fetch_sub(settle, std::memory_order_acq_rel) == settle) destroy();
}

void* TAGPBParseSlab::allocateInNewBlock(std::size_t bytes) {
  // What does not fit a full-size block gets one of its own, and the block
  // being carved stays current.
  if (bytes > kPooledBlockSize - kBlockHeader) {
    Block* own = newBlock(bytes + kBlockHeader);
    own->next = blocks_->next;
    blocks_->next = own;
    ++carved_;
    return reinterpret_cast<std::byte*>(own) + kBlockHeader;
  }
  std::size_t size = nextBlockSize_;
  if (bytes > size - kBlockHeader) size = kPooledBlockSize;
  nextBlockSize_ = std::min(size * 2, kPooledBlockSize);
  Block* block = newBlock(size);
  block->next = blocks_;
  blocks_ = block;
  next_ = reinterpret_cast<std::byte*>(block) + kBlockHeader;
  end_ = reinterpret_cast<std::byte*>(block) + size;
  return allocate(bytes);
}

void TAGPBParseSlab::destroy() noexcept {
  Block* blocks = blocks_;
  this->~TAGPBParseSlab();
  BlockPool::shared().give(blocks);
}

void* TAGPBAllocateTagged(std::size_t bytes) {
  constexpr std::size_t header = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
  TAGPBParseSlab* slab = TAGPBParseSlab::current();
  auto* block = static_cast<std::byte*>(slab ? slab->allocate(header + bytes) : ::operator new(header + bytes));
  *reinterpret_cast<TAGPBParseSlab**>(block) = slab;
  return block + header;
}

void TAGPBFreeTagged(void* block) noexcept {
  constexpr std::size_t header = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
  auto* start = static_cast<std::byte*>(block) - header;
  if (TAGPBParseSlab* slab = *reinterpret_cast<TAGPBParseSlab**>(start)) {
    slab->release();
  } else {
    ::operator delete(start);
  }
}

}  // namespace fv
