#pragma once
// TAGTypeOrFailure is the outcome of a background load: the loaded object,
// or the load-failure code when there is none.

#include <memory>
#include <utility>

#include "tagmanager/container/TAGLoadCallback.h"

namespace fv {

template <class Type>
class TAGTypeOrFailure {
 public:
  static TAGTypeOrFailure withType(std::shared_ptr<Type> type) { return TAGTypeOrFailure(std::move(type), {}); }
  static TAGTypeOrFailure withFailure(TAGLoadFailure failure) { return TAGTypeOrFailure(nullptr, failure); }

  // The loaded object; null on failure.
  const std::shared_ptr<Type>& type() const { return type_; }
  // Meaningful only when type() is null.
  TAGLoadFailure failure() const { return failure_; }

 private:
  TAGTypeOrFailure(std::shared_ptr<Type> type, TAGLoadFailure failure)
      : type_(std::move(type)), failure_(failure) {}

  std::shared_ptr<Type> type_;
  TAGLoadFailure failure_;
};

}  // namespace fv
