#pragma once
// FERRO_TRY passes a failure on. Inside a function that returns a Result (of
// any type) or a Status, `FERRO_TRY(expression)` evaluates the expression,
// which makes a Result or a Status, once; when it failed, the enclosing
// function returns its Error at once; otherwise the FERRO_TRY expression is
// the value, moved out (nothing, for a Status). A chain of calls that can
// fail then reads top to bottom instead of as a ladder of
// `if (!r.ok()) return r.error();`:
//
//   platform::Result<Device> loaded(Store& store, const std::string& id) {
//     auto found = FERRO_TRY(store.device(id));
//     FERRO_TRY(store.touch(id));                 // a Status
//     return Device{FERRO_TRY(parsed(found)), ...};
//   }
//
// Easy to get wrong:
// - It returns from the enclosing function, so it cannot be used where a
//   return cannot (a constructor, a destructor, a default argument), and in
//   a lambda the lambda's return type must be written out as a Result.
// - An expression whose top level holds a comma outside parentheses (a
//   template's arguments, `f<A, B>()`) must be wrapped in parentheses, as
//   for any macro.
// - The expression's Result is copied when it is a named variable (and
//   moved when it is a temporary); to move a named one, write std::move.
//
// It is a statement expression, which GCC and clang both support (and
// which C++ has no other way to say, short of exceptions); `__extension__`
// keeps it quiet under -Wpedantic.

#include <utility>

#include "platform/core/Result.h"

namespace platform::try_detail {

// The value a FERRO_TRY expression yields: the Result's value, moved, or
// nothing for a Status.
template <class T>
T release(Result<T>&& result) {
  return std::move(result).value();
}
inline void release(Result<void>&&) {}

}  // namespace platform::try_detail

#define FERRO_TRY_EXPRESSION_(...)                                                       \
  __extension__({                                                                        \
    auto ferroTryHeld_ = (__VA_ARGS__);                                                  \
    if (!ferroTryHeld_.ok()) return std::move(ferroTryHeld_).error();                    \
    ::platform::try_detail::release(std::move(ferroTryHeld_));                           \
  })

// The older statement form, `FERRO_TRY(auto name, expression);`, which
// declares (or assigns) its first argument; kept for the code that has not
// moved to the expression yet. Two or more arguments select it.
#define FERRO_TRY_DECLARING_(declaration, ...) declaration = FERRO_TRY_EXPRESSION_(__VA_ARGS__)

#define FERRO_TRY_PICK_(_1, _2, _3, _4, _5, _6, _7, _8, picked, ...) picked
#define FERRO_TRY(...)                                                                       \
  FERRO_TRY_PICK_(__VA_ARGS__, FERRO_TRY_DECLARING_, FERRO_TRY_DECLARING_, FERRO_TRY_DECLARING_, \
                  FERRO_TRY_DECLARING_, FERRO_TRY_DECLARING_, FERRO_TRY_DECLARING_,             \
                  FERRO_TRY_DECLARING_, FERRO_TRY_EXPRESSION_, unused_)                         \
  (__VA_ARGS__)

// The older spelling of FERRO_TRY for a Status (or for a Result whose value
// is not wanted); FERRO_TRY says the same.
#define FERRO_TRY_STATUS(...) ((void)FERRO_TRY_EXPRESSION_(__VA_ARGS__))
