#pragma once
// TXJsonBase holds what the JSON reader and writer share: the trace of errors
// of the last call and the nesting limit. Each error of one call is chained
// to the one before it through its underlying error, so the last error of the
// trace is the outermost description and carries the whole story.
//
// Easy to get wrong: a reader or writer is used by one thread at a time;
// only maxDepth() and errorTrace() may be read from elsewhere. Nesting is
// also capped at kNestingCeiling whatever maxDepth says (0 included), because
// values, their destruction and the error chain all recurse once per level.

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/JsonReader.h"
#include "platform/core/Mutex.h"
#include "platform/core/Result.h"

namespace fv {

inline constexpr const char* kTXJsonErrorDomain = "org.quennel.JSON.ErrorDomain";

enum class TXJsonErrorCode : unsigned {
  Unsupported = 1,
  Number = 2,
  Syntax = 3,
  Fragment = 4,
  ControlCharacter = 5,
  Unicode = 6,
  Depth = 7,
  Escape = 8,
  TrailingComma = 9,
  TrailingGarbage = 10,
  EndOfInput = 11,
  NoInput = 12,
  // The writer's own: a string (value or key) that is not UTF-8.
  NotUtf8 = 13,
};

class TXJsonBase {
 public:
  static constexpr unsigned kDefaultMaxDepth = 512;
  static constexpr unsigned kNestingCeiling = platform::JsonReader::kNestingCeiling;

  TXJsonBase() = default;
  TXJsonBase(const TXJsonBase&) = delete;
  TXJsonBase& operator=(const TXJsonBase&) = delete;
  virtual ~TXJsonBase() = default;

  // Appends an error to the trace, chained to the previous one.
  void addErrorWithCode(unsigned code, std::string description) EXCLUDES(traceMutex_);
  void clearErrorTrace() EXCLUDES(traceMutex_);
  // The errors of the last call, innermost first; empty when it succeeded.
  std::vector<platform::Error> errorTrace() const EXCLUDES(traceMutex_);

  // 0 means no limit of the caller's own (kNestingCeiling still applies).
  unsigned maxDepth() const { return maxDepth_.load(std::memory_order_relaxed); }
  void setMaxDepth(unsigned depth) { maxDepth_.store(depth, std::memory_order_relaxed); }
  // The nesting level the last call reached (where it failed, on failure).
  unsigned depth() const { return depth_; }

 protected:
  // Kept out of line so that the recursive readers and writers hold no
  // error texts in their stack frames.
  [[gnu::noinline]] void addError(TXJsonErrorCode code, const char* description);
  [[gnu::noinline]] void addError(TXJsonErrorCode code, const char* description, std::string_view detail);
  // The outermost error of the trace, which a failed call answers (a failed
  // call always leaves one; an empty trace gives an error without a code).
  platform::Error lastError() const EXCLUDES(traceMutex_);
  // Adds "Nested too deep" to the trace; false.
  [[gnu::noinline]] bool nestedTooDeep();

  unsigned depth_ = 0;

 private:
  std::atomic<unsigned> maxDepth_{kDefaultMaxDepth};
  mutable platform::Mutex traceMutex_;
  std::vector<platform::Error> trace_ GUARDED_BY(traceMutex_);
};

}  // namespace fv
