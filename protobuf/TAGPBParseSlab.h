#pragma once
// A parse's slab: the messages and arrays one parse makes (with their
// shared-pointer control blocks and storage blocks) are carved one after
// another from a few large blocks instead of each coming from malloc, so a
// parse allocates in few large pieces and a tree's nodes lie in the order
// they are read. While a parse runs on a thread, TAGPBParseSlab::current()
// answers its slab; SlabAllocator, given to std::allocate_shared, takes
// from it then and from the heap otherwise.
//
// Easy to get wrong: the objects keep their own lifetimes (each is still a
// shared_ptr, destroyed when its last holder lets go, on any thread), but
// the slab's memory is given back only when the last object carved from it
// is gone: one sub-message kept from a large parsed tree keeps the whole
// tree's memory. Only the parsing thread carves from a slab; any thread may
// give a block back.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace fv {

// The step a slab carves in, and the alignment of what it hands out: every
// type carved from a slab is aligned to at most 8 (the allocators check),
// so pieces are not rounded to operator new's 16, which would take 8 bytes
// of every other piece.
inline constexpr std::size_t kTAGPBSlabAlign = 8;

// Marks `bytes` at `block`, carved from a slab and now given back, as not
// to be touched: the slab lives on while other blocks carved from it do, so
// without this AddressSanitizer would not report a use after free there.
// Nothing outside sanitizer builds.
inline void TAGPBPoisonGivenBack(void* block, std::size_t bytes) noexcept {
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::size_t align = kTAGPBSlabAlign;
  ASAN_POISON_MEMORY_REGION(block, (bytes + align - 1) / align * align);
#else
  static_cast<void>(block);
  static_cast<void>(bytes);
#endif
}

struct TAGPBParseSlabBlock;  // what a slab is carved from (see the .cpp)

class TAGPBParseSlab {
 public:
  // Opens a slab for the parse on this thread, unless one is open already
  // (a nested parse carves from the outer one); closes it when it ends.
  // `inputBytes`, the size of what is to be parsed, sizes the slab's first
  // block, so that a small parse holds about what its tree needs.
  class Scope {
   public:
    explicit Scope(std::size_t inputBytes = 0);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    TAGPBParseSlab* opened_ = nullptr;
  };

  // The slab of the parse running on this thread, or null.
  static TAGPBParseSlab* current() { return tCurrent; }

  // `bytes` aligned to kTAGPBSlabAlign; the parsing thread only.
  void* allocate(std::size_t bytes) {
    bytes = (bytes + kAlign - 1) & ~(kAlign - 1);
    if (bytes > static_cast<std::size_t>(end_ - next_)) return allocateInNewBlock(bytes);
    void* at = next_;
    next_ += bytes;
    ++carved_;
    return at;
  }
  // One block carved from this slab is no longer used (any thread). While
  // a ReleaseBatch is open on this thread for this slab, it is only counted.
  void release() noexcept {
    if (ReleaseBatch* batch = tBatch; batch != nullptr && (batch->slab_ == this || batch->slab_ == nullptr)) {
      batch->slab_ = this;
      ++batch->count_;
      return;
    }
    release(1);
  }

  // Gives the blocks released on this thread while it is open back to
  // their slab in one step when it closes, rather than one atomic step a
  // block: a tree being destroyed gives back its pieces so. The batch takes
  // the slab of the first block released within it; blocks of any other
  // slab are given back at once. Only the outermost batch on a thread
  // counts. Deferring a release never frees anything early: the slab lives
  // at least until the batch closes.
  class ReleaseBatch {
   public:
    ReleaseBatch() noexcept {
      if (tBatch == nullptr) tBatch = this;
    }
    ~ReleaseBatch() {
      if (tBatch != this) return;
      tBatch = nullptr;
      if (slab_ != nullptr && count_ != 0) slab_->release(count_);
    }
    ReleaseBatch(const ReleaseBatch&) = delete;
    ReleaseBatch& operator=(const ReleaseBatch&) = delete;

   private:
    friend class TAGPBParseSlab;
    TAGPBParseSlab* slab_ = nullptr;
    std::size_t count_ = 0;
  };

  // The memory of the shared pool the slabs' full-size blocks come from:
  // all it holds, and what of that is free. It keeps free blocks up to the
  // larger of 64 MiB and the blocks in use, and gives back the rest.
  // A small input's first block and the blocks growing after it, and any
  // block of its own, come from the heap.
  struct PoolUsage {
    std::size_t heldBytes;
    std::size_t freeBytes;
  };
  static PoolUsage poolUsage();

  TAGPBParseSlab(const TAGPBParseSlab&) = delete;
  TAGPBParseSlab& operator=(const TAGPBParseSlab&) = delete;

 private:
  static constexpr std::size_t kAlign = kTAGPBSlabAlign;
  // While the parse runs, blocks are counted on the parsing thread alone
  // (carved_) and holders_ starts this high, so that blocks given back
  // meanwhile never bring it to zero; closing settles the two.
  static constexpr std::size_t kOpenBias = std::size_t{1} << 62;
  using Block = TAGPBParseSlabBlock;

  TAGPBParseSlab() = default;
  ~TAGPBParseSlab() = default;
  static TAGPBParseSlab* open(std::size_t inputBytes);
  void close();
  void* allocateInNewBlock(std::size_t bytes);
  // Frees every block (the slab lives in the first one).
  void destroy() noexcept;

  void release(std::size_t count) noexcept {
    if (holders_.fetch_sub(count, std::memory_order_acq_rel) == count) destroy();
  }

  static thread_local TAGPBParseSlab* tCurrent;
  static inline thread_local ReleaseBatch* tBatch = nullptr;

  std::atomic<std::size_t> holders_{kOpenBias};
  std::size_t carved_ = 0;
  Block* blocks_ = nullptr;  // the newest first
  std::byte* next_ = nullptr;
  std::byte* end_ = nullptr;
  // The blocks carved one after another (not those of their own), which
  // the next block grows with.
  std::size_t carvingBytes_ = 0;
};

// For std::allocate_shared: from the current parse's slab while one runs on
// this thread, else from the heap. The slab is remembered in the control
// block, which gives its block back there.
template <class T>
class TAGPBSlabAllocator {
 public:
  using value_type = T;

  TAGPBSlabAllocator() : slab_(TAGPBParseSlab::current()) {}
  template <class U>
  TAGPBSlabAllocator(const TAGPBSlabAllocator<U>& other) noexcept  // NOLINT: rebinding converts implicitly
      : slab_(other.slab_) {}

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= kTAGPBSlabAlign);
    if (slab_) return static_cast<T*>(slab_->allocate(n * sizeof(T)));
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (slab_) {
      TAGPBPoisonGivenBack(p, n * sizeof(T));
      slab_->release();
    } else {
      ::operator delete(p);
    }
  }
  template <class U>
  friend bool operator==(const TAGPBSlabAllocator& a, const TAGPBSlabAllocator<U>& b) {
    return a.slab_ == b.slab_;
  }

 private:
  template <class>
  friend class TAGPBSlabAllocator;
  TAGPBParseSlab* slab_;
};

// Blocks that remember where they came from, for what may be made at any
// time but is made mostly by parses (a map's nodes): from the current
// parse's slab while one runs on this thread, else from the heap. Each
// block is aligned to kTAGPBSlabAlign and carries a header of 8 bytes: the
// slab it came from (and under AddressSanitizer 8 more, its size, for
// poisoning it when it is given back).
void* TAGPBAllocateTagged(std::size_t bytes);
void TAGPBFreeTagged(void* block) noexcept;

template <class T>
class TAGPBTaggedAllocator {
 public:
  using value_type = T;

  TAGPBTaggedAllocator() = default;
  template <class U>
  TAGPBTaggedAllocator(const TAGPBTaggedAllocator<U>&) noexcept {}  // NOLINT: rebinding converts implicitly

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= kTAGPBSlabAlign);
    return static_cast<T*>(TAGPBAllocateTagged(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept { TAGPBFreeTagged(p); }
  template <class U>
  friend bool operator==(const TAGPBTaggedAllocator&, const TAGPBTaggedAllocator<U>&) {
    return true;
  }
};

}  // namespace fv
