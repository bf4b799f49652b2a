#include "platform/core/BlockPool.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/core/Mutex.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define FV_POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define FV_POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#define FV_POOL_QUARANTINE 1
#else
#define FV_POOL_POISON(p, n) ((void)(p), (void)(n))
#define FV_POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace platform::blockpool {

namespace {

constexpr std::size_t kGranule = 16;
// Block sizes 32, 48, ..., kMaxBlock (a 16-byte request gets 32: a free
// block carries a batch's header).
constexpr std::size_t kClasses = kMaxBlock / kGranule - 1;
// A thread's cache of one size holds two chains: the one it takes from and
// gives to, and a full one set aside. When the first reaches kBatch blocks
// it is set aside and the one set aside before goes to the depot whole,
// without a walk through its (by then cold) blocks.
constexpr std::uint32_t kBatch = 256;
// A class's slabs grow from kFirstSlabBytes, doubling with what the class
// has carved, to kSlabBytes: a process that takes a few blocks of a size
// (a small parse's handful of boxed objects) touches one page for them, not
// the eight of a full slab, whose free list is written through every block.
// And a slab is carved whole into a thread's cache, so each block size in
// use holds up to a slab more than its blocks: kSlabBytes is kept small,
// since a tree read from outside uses a dozen sizes, and for trees of a
// megabyte or two 32 KiB slabs were a tenth of their memory.
constexpr std::size_t kFirstSlabBytes = 4 * 1024;
constexpr std::size_t kSlabBytes = 8 * 1024;
// Free blocks the depot keeps before it gives wholly free slabs back.
constexpr std::size_t kKeptFreeBytes = std::size_t{32} << 20;

// A free block. The first block of a chain in the depot also carries the
// next chain and its own chain's length.
struct FreeBlock {
  FreeBlock* next;
  FreeBlock* nextChain;
  std::uint32_t count;
};
static_assert(sizeof(FreeBlock) <= 2 * kGranule);

std::size_t classOf(std::size_t bytes) {
  const std::size_t granules = (bytes + kGranule - 1) / kGranule;
  return granules < 2 ? 0 : granules - 2;
}
std::size_t blockSize(std::size_t cls) { return (cls + 2) * kGranule; }

// A free block's link fields are the only bytes of it the pool touches;
// under AddressSanitizer the rest stays poisoned while the block is free, so
// a use after free of a pooled Value is still reported.
FreeBlock* nextOf(FreeBlock* b) {
  FV_POOL_UNPOISON(b, sizeof(FreeBlock));
  FreeBlock* next = b->next;
  FV_POOL_POISON(b, sizeof(FreeBlock));
  return next;
}
void linkFree(FreeBlock* b, FreeBlock* next, std::size_t size) {
  FV_POOL_UNPOISON(b, sizeof(FreeBlock));
  b->next = next;
  FV_POOL_POISON(b, size);
}

struct Slab {
  char* start;
  std::uint32_t cls;
  std::uint32_t blocks;
  // Its blocks found free in the depot, while slabs are given back.
  std::uint32_t freeInDepot;
};

struct Depot {
  Mutex mutex;
  FreeBlock* chains[kClasses] GUARDED_BY(mutex) = {};
  // Every slab, so that leak checkers see the pool's memory as held.
  std::vector<Slab> slabs GUARDED_BY(mutex);
  std::size_t heldBytes GUARDED_BY(mutex) = 0;
  std::size_t freeBytes GUARDED_BY(mutex) = 0;  // of the blocks in chains
  std::size_t carved[kClasses] GUARDED_BY(mutex) = {};
  std::size_t free[kClasses] GUARDED_BY(mutex) = {};
  // The free bytes at which wholly free slabs are next looked for: twice
  // what the last look left (slabs with a block in use cannot go), so that
  // the walk through the depot's blocks is paid for by as many blocks freed.
  std::size_t reclaimAt GUARDED_BY(mutex) = kKeptFreeBytes;

  void tookFree(std::size_t cls, std::size_t count) REQUIRES(mutex) {
    free[cls] -= count;
    freeBytes -= count * blockSize(cls);
    reclaimAt = std::min(reclaimAt, std::max(kKeptFreeBytes, 2 * freeBytes));
  }
  void gotFree(std::size_t cls, std::size_t count) REQUIRES(mutex) {
    free[cls] += count;
    freeBytes += count * blockSize(cls);
  }
};

// Never destroyed: Values may be freed while static destructors run.
Depot& depot() {
  static Depot& d = *new Depot;
  return d;
}

// Gives back the slabs whose blocks are all free in the depot, and relinks
// the depot's other blocks into chains.
[[gnu::noinline]] void giveBackFreeSlabs(Depot& d) REQUIRES(d.mutex) {
  std::sort(d.slabs.begin(), d.slabs.end(), [](const Slab& a, const Slab& b) { return a.start < b.start; });
  const auto slabOf = [&d](FreeBlock* b) REQUIRES(d.mutex) -> Slab& {
    const auto after = std::upper_bound(d.slabs.begin(), d.slabs.end(), reinterpret_cast<char*>(b),
                                        [](char* p, const Slab& s) { return p < s.start; });
    return *(after - 1);
  };
  const auto forEachBlock = [](FreeBlock* chain, auto&& visit) REQUIRES(d.mutex) {
    while (chain) {
      FV_POOL_UNPOISON(chain, sizeof(FreeBlock));
      FreeBlock* nextChain = chain->nextChain;
      FV_POOL_POISON(chain, sizeof(FreeBlock));
      for (FreeBlock* b = chain; b;) {
        FreeBlock* next = nextOf(b);
        visit(b);
        b = next;
      }
      chain = nextChain;
    }
  };
  for (Slab& slab : d.slabs) slab.freeInDepot = 0;
  for (std::size_t cls = 0; cls < kClasses; ++cls) forEachBlock(d.chains[cls], [&](FreeBlock* b) REQUIRES(d.mutex) { ++slabOf(b).freeInDepot; });
  const auto whollyFree = [](const Slab& slab) { return slab.freeInDepot == slab.blocks; };
  if (std::none_of(d.slabs.begin(), d.slabs.end(), whollyFree)) {
    d.reclaimAt = std::max(kKeptFreeBytes, 2 * d.freeBytes);
    return;
  }
  for (std::size_t cls = 0; cls < kClasses; ++cls) {
    const std::size_t size = blockSize(cls);
    FreeBlock* chains = nullptr;
    FreeBlock* head = nullptr;
    std::uint32_t count = 0;
    const auto endChain = [&] {
      FV_POOL_UNPOISON(head, sizeof(FreeBlock));
      head->nextChain = chains;
      head->count = count;
      FV_POOL_POISON(head, sizeof(FreeBlock));
      chains = head;
      head = nullptr;
      count = 0;
    };
    forEachBlock(d.chains[cls], [&](FreeBlock* b) REQUIRES(d.mutex) {
      if (whollyFree(slabOf(b))) return;
      linkFree(b, head, size);
      head = b;
      if (++count == kBatch) endChain();
    });
    if (head) endChain();
    d.chains[cls] = chains;
  }
  std::erase_if(d.slabs, [&](const Slab& slab) REQUIRES(d.mutex) {
    if (!whollyFree(slab)) return false;
    const std::size_t blocks = slab.blocks;
    d.free[slab.cls] -= blocks;
    d.carved[slab.cls] -= blocks;
    d.freeBytes -= blocks * blockSize(slab.cls);
    d.heldBytes -= blocks * blockSize(slab.cls);
    FV_POOL_UNPOISON(slab.start, blocks * blockSize(slab.cls));
    ::operator delete(slab.start);
    return true;
  });
  d.reclaimAt = std::max(kKeptFreeBytes, 2 * d.freeBytes);
}

struct ClassCache {
  FreeBlock* head;
  std::uint32_t count;
  // A full chain set aside, or null.
  FreeBlock* spare;
  std::uint32_t spareCount;
};

struct ThreadCache {
  ClassCache classes[kClasses];
  // Set once the thread's flusher has run: from then on (thread-local
  // destructors still freeing Values) every block goes to the depot.
  bool retired;
  bool flusherArmed;
};
constinit thread_local ThreadCache tCache{};

#if defined(FV_POOL_QUARANTINE)
// Under AddressSanitizer a freed block waits, poisoned, behind the
// kQuarantined blocks the thread freed after it before it can be handed out
// again: a block handed out at once would be unpoisoned for its next owner,
// and a read through a kept reference to the old one would go unreported.
constexpr std::size_t kQuarantined = 4096;
struct Quarantine {
  struct Entry {
    FreeBlock* block;
    std::size_t cls;
  };
  Entry entries[kQuarantined];
  std::size_t next;  // the oldest entry once the ring is full
  std::size_t count;
};
constinit thread_local Quarantine tQuarantine{};
#endif

void giveChain(std::size_t cls, FreeBlock* head, std::uint32_t count) {
  Depot& d = depot();
  MutexLock lock(d.mutex);
  FV_POOL_UNPOISON(head, sizeof(FreeBlock));
  head->nextChain = d.chains[cls];
  head->count = count;
  FV_POOL_POISON(head, sizeof(FreeBlock));
  d.chains[cls] = head;
  d.gotFree(cls, count);
  if (d.freeBytes > d.reclaimAt) giveBackFreeSlabs(d);
}

// Returns the thread's cached blocks to the depot when the thread ends.
void freeToCache(FreeBlock* b, std::size_t cls);

struct CacheFlusher {
  ~CacheFlusher() {
#if defined(FV_POOL_QUARANTINE)
    Quarantine& q = tQuarantine;
    for (std::size_t i = 0; i < q.count; ++i) {
      const Quarantine::Entry& e = q.entries[(q.next + kQuarantined - q.count + i) % kQuarantined];
      freeToCache(e.block, e.cls);
    }
    q.count = 0;
#endif
    for (std::size_t cls = 0; cls < kClasses; ++cls) {
      ClassCache& c = tCache.classes[cls];
      if (c.head) giveChain(cls, c.head, c.count);
      if (c.spare) giveChain(cls, c.spare, c.spareCount);
      c = ClassCache{};
    }
    tCache.retired = true;
  }
};
thread_local CacheFlusher tFlusher;

void armFlusher() {
  if (tCache.flusherArmed) return;
  tCache.flusherArmed = true;
  // Naming the thread-local constructs it, which registers its destructor.
  static_cast<void>(&tFlusher);
}

// A new slab of blocks of the class, as a chain of free blocks. Every block
// the pool hands out lives in a slab that the depot lists: a free block's
// links sit in poisoned memory, where a leak checker does not look for
// pointers, so a block from anywhere else would look lost while free.
FreeBlock* carveSlab(std::size_t cls, std::uint32_t* count) {
  const std::size_t size = blockSize(cls);
  Depot& d = depot();
  std::size_t carvedBytes = 0;
  {
    MutexLock lock(d.mutex);
    carvedBytes = d.carved[cls] * size;
  }
  const std::size_t n = std::clamp(carvedBytes, kFirstSlabBytes, kSlabBytes) / size;
  auto* slab = static_cast<char*>(::operator new(n * size));
  {
    MutexLock lock(d.mutex);
    d.slabs.push_back({slab, static_cast<std::uint32_t>(cls), static_cast<std::uint32_t>(n), 0});
    d.carved[cls] += n;
    d.heldBytes += n * size;
  }
  FreeBlock* head = nullptr;
  for (std::size_t i = n; i-- > 0;) {
    auto* b = reinterpret_cast<FreeBlock*>(slab + i * size);
    linkFree(b, head, size);
    head = b;
  }
  *count = static_cast<std::uint32_t>(n);
  return head;
}

// A block for a thread whose cache has been given back (its thread-local
// destructors still running): one block from the depot, or from a new slab
// whose other blocks go to the depot.
[[gnu::noinline]] void* allocateRetired(std::size_t cls) {
  Depot& d = depot();
  {
    MutexLock lock(d.mutex);
    if (FreeBlock* chain = d.chains[cls]) {
      FV_POOL_UNPOISON(chain, sizeof(FreeBlock));
      FreeBlock* rest = chain->next;
      FreeBlock* nextChain = chain->nextChain;
      const std::uint32_t count = chain->count;
      if (rest) {
        FV_POOL_UNPOISON(rest, sizeof(FreeBlock));
        rest->nextChain = nextChain;
        rest->count = count - 1;
        FV_POOL_POISON(rest, sizeof(FreeBlock));
        d.chains[cls] = rest;
      } else {
        d.chains[cls] = nextChain;
      }
      d.tookFree(cls, 1);
      return chain;
    }
  }
  std::uint32_t count = 0;
  FreeBlock* head = carveSlab(cls, &count);
  FreeBlock* rest = nextOf(head);
  if (rest) giveChain(cls, rest, count - 1);
  return head;
}

[[gnu::noinline]] void refill(std::size_t cls) {
  armFlusher();
  ClassCache& c = tCache.classes[cls];
  if (c.spare) {
    c.head = c.spare;
    c.count = c.spareCount;
    c.spare = nullptr;
    return;
  }
  Depot& d = depot();
  {
    MutexLock lock(d.mutex);
    if (FreeBlock* chain = d.chains[cls]) {
      FV_POOL_UNPOISON(chain, sizeof(FreeBlock));
      d.chains[cls] = chain->nextChain;
      c.count = chain->count;
      FV_POOL_POISON(chain, sizeof(FreeBlock));
      c.head = chain;
      d.tookFree(cls, c.count);
      return;
    }
  }
  c.head = carveSlab(cls, &c.count);
}

// The chain given to has filled up: it becomes the spare, and the spare
// before it goes to the depot.
[[gnu::noinline]] void setAsideFullChain(std::size_t cls) {
  ClassCache& c = tCache.classes[cls];
  if (c.spare) giveChain(cls, c.spare, c.spareCount);
  c.spare = c.head;
  c.spareCount = c.count;
  c.head = nullptr;
  c.count = 0;
}

// Past the thread's end a block goes to the depot as a chain of one.
void freeRetired(FreeBlock* b, std::size_t cls) {
  linkFree(b, nullptr, blockSize(cls));
  giveChain(cls, b, 1);
}

void freeToCache(FreeBlock* b, std::size_t cls) {
  ClassCache& c = tCache.classes[cls];
  linkFree(b, c.head, blockSize(cls));
  c.head = b;
  if (++c.count >= kBatch) setAsideFullChain(cls);
}

}  // namespace

void* allocate(std::size_t bytes) {
  const std::size_t cls = classOf(bytes);
  FreeBlock* b;
  if (tCache.retired) [[unlikely]] {
    b = static_cast<FreeBlock*>(allocateRetired(cls));
  } else {
    ClassCache& c = tCache.classes[cls];
    if (!c.head) refill(cls);
    b = c.head;
    c.head = nextOf(b);
    --c.count;
    // The next allocation reads the next block's link: a block freed long
    // ago is out of the cache by then.
    __builtin_prefetch(c.head);
  }
  FV_POOL_UNPOISON(b, blockSize(cls));
  return b;
}

void deallocate(void* block, std::size_t bytes) noexcept {
  if (!block) return;
  const std::size_t cls = classOf(bytes);
  auto* b = static_cast<FreeBlock*>(block);
  if (tCache.retired) {
    freeRetired(b, cls);
    return;
  }
  armFlusher();
#if defined(FV_POOL_QUARANTINE)
  FV_POOL_POISON(b, blockSize(cls));
  Quarantine& q = tQuarantine;
  Quarantine::Entry& slot = q.entries[q.next];
  if (q.count == kQuarantined) freeToCache(slot.block, slot.cls);
  else ++q.count;
  slot = {b, cls};
  q.next = (q.next + 1) % kQuarantined;
#else
  freeToCache(b, cls);
#endif
}

Usage usage() {
  Depot& d = depot();
  MutexLock lock(d.mutex);
  return {d.heldBytes, d.freeBytes};
}

std::size_t blocksTaken(std::size_t bytes) {
  const std::size_t cls = classOf(bytes);
  const ClassCache& c = tCache.classes[cls];
  std::size_t freeHere = c.count + (c.spare ? c.spareCount : 0);
#if defined(FV_POOL_QUARANTINE)
  for (std::size_t i = 0; i < tQuarantine.count; ++i) freeHere += tQuarantine.entries[i].cls == cls;
#endif
  Depot& d = depot();
  MutexLock lock(d.mutex);
  return d.carved[cls] - d.free[cls] - freeHere;
}

}  // namespace platform::blockpool
