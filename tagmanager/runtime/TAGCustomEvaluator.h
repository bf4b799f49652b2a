#pragma once
// TAGCustomEvaluator is how a container reaches the tags and macros an
// application implements itself: the custom function call ("_func") hands
// it the call's name and its additional parameters. A container makes one
// for its tags and one for its macros and gives both to its rule runtime.
//
// Threads: evaluate() is called on the thread that evaluates the container
// (the pushing thread for tags, the asking thread for macros), possibly on
// several at once. It may throw anything: the caller logs it and goes on
// with the default value.

#include <string>

#include "platform/core/Value.h"
#include "tagmanager/values/TAGObject.h"

namespace fv {

class TAGCustomEvaluator {
 public:
  virtual ~TAGCustomEvaluator() = default;
  // `parameters` are plain objects under text keys. A tag's answer is
  // ignored; a macro's becomes a container value (nothing, and anything a
  // container value cannot hold, gives the default value).
  virtual TAGObject evaluate(const std::string& name, const platform::Dictionary& parameters) = 0;
};

}  // namespace fv
