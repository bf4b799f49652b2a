#pragma once
// A process-wide count of changes to message contents, so that a message
// can keep the size it computed and answer it again, without walking its
// tree, while nothing has changed since: every change to anything a
// message's written form depends on (its fields, its arrays, its unknown
// fields, its extensions) advances the count, and a size kept from an
// earlier count is computed again.
//
// Easy to get wrong: a change that does not advance the count leaves a
// stale size, and a write then takes the wrong room. Every mutator of a
// message, an array or an unknown field set calls noteChange(). A parse
// advances the count once, when the outermost parse on its thread ends
// (nothing is sized while it runs), rather than at every field it sets.
// The count is one shared atomic: a change anywhere makes every kept size
// stale, which costs a recomputation, never a wrong size.

#include <atomic>
#include <cstdint>

namespace fv {

class TAGPBContentGeneration {
 public:
  // The count now. Read before sizing; a size is kept with it.
  static std::uint64_t current() { return sCount.load(std::memory_order_acquire); }
  // Something a written form depends on has changed (or is about to).
  static void noteChange() {
    if (!tParsing) sCount.fetch_add(1, std::memory_order_acq_rel);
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
};

}  // namespace fv
