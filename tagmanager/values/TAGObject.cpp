/*
 * Reads the identities that defaults and distinct zeros carry: 1 to kLastDefaultIdentity name a
 * TAGDefaultKind, and larger ones come from distinctZero's counter, which starts at the last
 * default so the first zero gets the next number.
 */
#include "tagmanager/values/TAGObject.h"

#include <atomic>

namespace fv {

namespace {

// Identities up to this one belong to the defaults.
constexpr std::uint64_t kLastDefaultIdentity = static_cast<std::uint64_t>(TAGDefaultKind::Boolean);

}  // namespace

const platform::Value& TAGObject::nullValue() {
  static const platform::Value null;
  return null;
}

TAGDefaultKind TAGObject::defaultKind() const {
  if (identity_ == 0 || identity_ > kLastDefaultIdentity) return TAGDefaultKind::None;
  return static_cast<TAGDefaultKind>(identity_);
}

bool TAGObject::is(const TAGObject& other) const {
  if (!value_ || !other.value_) return !value_ && !other.value_;
  // When either side has an identity, only equal identities match; plain values fall through to
  // pointer equality of held objects, so plain strings and numbers never match.
  if (identity_ != 0 || other.identity_ != 0) return identity_ == other.identity_;
  return value_->isObject() && other.value_->isObject() && value_->asObject() == other.value_->asObject();
}

TAGObject TAGDistinctZero::distinctZero() {
  // fetch_add alone makes each identity unique across threads, so relaxed order suffices.
  static std::atomic<std::uint64_t> lastIdentity{kLastDefaultIdentity};
  TAGObject zero(0);
  zero.identity_ = lastIdentity.fetch_add(1, std::memory_order_relaxed) + 1;
  return zero;
}

}  // namespace fv
