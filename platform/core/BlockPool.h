#pragma once
// The block pool serves the small fixed-size blocks behind Values (a shared
// array's or dictionary's control block and header, objects such as a JSON
// number) from per-thread free lists, so that building and freeing a tree of
// many thousand nodes costs a list pop and push per block rather than a trip
// through malloc and its consolidation of freed chunks. The element storage
// of small and middling arrays and dictionaries comes from it too. Blocks are
// sized in steps of 16 bytes up to kMaxBlock; larger requests go to operator
// new.
//
// Easy to get wrong: a block may be freed on any thread, not only the one
// that made it (Values travel between threads). Each thread keeps a bounded
// cache per size and hands surplus back to a shared depot in batches, so a
// thread that only frees does not hoard memory another thread then has to
// take anew. Free blocks come back to the depot; once they come to more than
// 32 MiB and twice what the last look left, every slab
// (of one block size: a size's first slab 4 KiB, then 8 KiB) whose blocks
// are all free there is given back to the heap. So the pool holds the slabs of the blocks alive, the thread
// caches (up to 512 blocks a size a thread), and free blocks up to the larger
// of 32 MiB and twice those that share a slab with a block still alive.
//
// Under AddressSanitizer a free block is poisoned and waits in a per-thread
// quarantine before it is handed out again, so that a read through a
// reference kept past a Value's end is reported rather than answered from
// the block's next owner.

#include <cstddef>
#include <memory>
#include <new>

namespace platform {

namespace blockpool {

constexpr std::size_t kMaxBlock = 1024;

// `bytes` in 1..kMaxBlock; the block is aligned to 16.
void* allocate(std::size_t bytes);
// `bytes` as given to allocate().
void deallocate(void* block, std::size_t bytes) noexcept;

// What the pool holds, for tests and benchmarks: all its slabs, and the free
// blocks in the shared depot (not those in threads' caches).
struct Usage {
  std::size_t heldBytes;
  std::size_t freeBytes;
};
Usage usage();
// Blocks of `bytes`'s size taken from the pool and not back in the depot or
// in this thread's cache: those alive, and those free in other threads' caches.
std::size_t blocksTaken(std::size_t bytes);

}  // namespace blockpool

// Allocator for std::allocate_shared and for containers: requests up to
// kMaxBlock bytes come from the pool, larger ones from operator new.
template <class T>
class PoolAllocator {
 public:
  using value_type = T;

  PoolAllocator() = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (pooled(n)) return static_cast<T*>(blockpool::allocate(n * sizeof(T)));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (pooled(n)) return blockpool::deallocate(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }

  template <class U>
  friend bool operator==(const PoolAllocator&, const PoolAllocator<U>&) noexcept {
    return true;
  }

 private:
  static bool pooled(std::size_t n) { return alignof(T) <= 16 && n <= blockpool::kMaxBlock / sizeof(T); }
};

}  // namespace platform
