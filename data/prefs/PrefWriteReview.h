#pragma once
// PrefWriteReview decides when the review prompt may show: a countdown that
// the prompt lowers each time it considers showing (from 2; at 0 or below the
// prompt may show, and the next lowering starts it at 2 again) and a switch
// that turns the prompt off for good. One shared instance per sandbox,
// loaded at creation. Safe from any thread.
//
// Easy to get wrong: these writes do not synchronize the preferences at
// once; they reach the file with the next synchronize.

#include <cstdint>
#include <memory>

#include "data/base/PerSandbox.h"
#include "platform/core/Mutex.h"

namespace fv {

class PrefWriteReview {
 public:
  static constexpr const char* kCountdownKey = "pwrkc";
  static constexpr const char* kEnableShowKey = "pwrkesa";
  static constexpr std::int64_t kInitialCountdown = 2;

  static std::shared_ptr<PrefWriteReview> sharedInstance();

  PrefWriteReview(const PrefWriteReview&) = delete;
  PrefWriteReview& operator=(const PrefWriteReview&) = delete;

  // The countdown is 0 or below and the prompt is not switched off.
  bool isEnableShow() const EXCLUDES(mutex_);
  std::int64_t countdown() const EXCLUDES(mutex_);
  void initCountdown() EXCLUDES(mutex_);
  void reduceCountdown() EXCLUDES(mutex_);
  void setEnableShow(bool enable) EXCLUDES(mutex_);

 private:
  friend class PerSandbox<PrefWriteReview>;
  PrefWriteReview();
  // Sets the field and the preference together; called with `mutex_` held,
  // so that concurrent changes neither lose a step nor leave the
  // preference behind the field.
  void storeCountdown(std::int64_t value) REQUIRES(mutex_);

  mutable platform::Mutex mutex_;
  std::int64_t countdown_ GUARDED_BY(mutex_) = kInitialCountdown;
  bool enableShow_ GUARDED_BY(mutex_) = true;
};

}  // namespace fv
