#pragma once
// A process-wide count of changes to message contents, so that a message
// can keep the size it computed and answer it again, without walking its
// tree, while nothing has changed since: every change to anything a
// message's written form depends on (its fields, its arrays, its unknown
// fields, its extensions) advances the count, and a size kept from an
// earlier count is computed again.
//
// A change that names the message it changes (`owner`) lets a write after
// it keep the sizes below that message: while every change since a
// sub-message was sized was made by this thread to messages it is sizing
// above that sub-message (its ancestors on the path being sized), nothing
// in the sub-message's own tree has changed, since no message lies within
// its own sub-tree. A change to the root of a tree costs a write the
// sizing of the root alone.
//
// Easy to get wrong: a change that does not advance the count leaves a
// stale size, and a write then takes the wrong room; a change named for the
// wrong message does the same. Every mutator of a message, an array or an
// unknown field set calls noteChange(), naming the message only when it is
// the one whose own fields change (an array a message hands out for a
// field names that message; anything else names none). A parse advances
// the count once, when the outermost parse on its thread ends (nothing is
// sized while it runs), rather than at every field it sets. The count is
// one shared atomic; what this thread changed last is its own, and counts
// only while no other thread's change came in between.

#include <atomic>
#include <cstdint>

namespace fv {

class TAGPBContentGeneration {
 public:
  // The count now. Read before sizing; a size is kept with it.
  static std::uint64_t current() { return sCount.load(std::memory_order_acquire); }
  // Something a written form depends on has changed (or is about to):
  // the fields of message `owner` itself, or when null anything.
  static void noteChange(const void* owner = nullptr) {
    if (tParsing) return;
    const std::uint64_t now = sCount.fetch_add(1, std::memory_order_acq_rel) + 1;
    Run& run = tRun;
    if (owner != nullptr && owner == run.owner && run.last + 1 == now) {
      run.last = now;
    } else {
      run = {owner, now, now};
    }
  }

  // While a message is being sized on this thread: what it covers is
  // "above" the messages sized within it.
  class SizingScope {
   public:
    explicit SizingScope(const void* message) {
      if (message == tRun.owner && tOwnerSizing == 0) tOwnerSizing = ++tSizingDepth;
      else ++tSizingDepth;
    }
    ~SizingScope() {
      if (tOwnerSizing == tSizingDepth) tOwnerSizing = 0;
      --tSizingDepth;
    }
    SizingScope(const SizingScope&) = delete;
    SizingScope& operator=(const SizingScope&) = delete;
  };
  // Whether a size kept at count `since` still holds at count `now` for a
  // message about to be sized on this thread: every change after `since`
  // was this thread's, to one message that is being sized above it.
  static bool onlyAncestorsChangedSince(std::uint64_t since, std::uint64_t now) {
    const Run& run = tRun;
    return tOwnerSizing != 0 && run.last == now && since != 0 && since + 1 >= run.first;
  }

  // While the outermost parse on this thread runs, its changes are counted
  // once, when it ends (however it ends).
  class ParseScope {
   public:
    ParseScope() : outermost_(!tParsing) { tParsing = true; }
    ~ParseScope() {
      if (!outermost_) return;
      tParsing = false;
      noteChange();
    }
    ParseScope(const ParseScope&) = delete;
    ParseScope& operator=(const ParseScope&) = delete;

   private:
    bool outermost_;
  };

 private:
  // Starts above 0, the count a message that never kept a size holds.
  static inline std::atomic<std::uint64_t> sCount{1};
  static inline thread_local bool tParsing = false;
  // The changes this thread made last, to one message, with no other
  // thread's in between: counts first to last.
  struct Run {
    const void* owner;
    std::uint64_t first;
    std::uint64_t last;
  };
  static inline thread_local Run tRun{};
  // How many messages are being sized on this thread, and at which depth
  // the one the run changed is (0: it is not).
  static inline thread_local std::uint32_t tSizingDepth = 0;
  static inline thread_local std::uint32_t tOwnerSizing = 0;
};

}  // namespace fv
