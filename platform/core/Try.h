#pragma once
// FERRO_TRY and FERRO_TRY_STATUS pass a failure on: inside a function that
// returns a Result (or a Status), they unwrap a Result or hand its Error back
// to the caller at once, so that a chain of calls that can fail reads top to
// bottom instead of as a ladder of `if (!r.ok()) return r.error();`.
//
//   platform::Result<Device> loaded(Store& store, const std::string& id) {
//     FERRO_TRY(auto found, store.device(id));   // declares `found`
//     FERRO_TRY_STATUS(store.touch(id));
//     ...
//   }
//
// Easy to get wrong: FERRO_TRY declares its variable in the enclosing scope
// (it is a statement, not an expression), so it cannot sit in a condition;
// and the enclosing function's return type must take an Error.

#include <utility>

#include "platform/core/Result.h"

#define FERRO_TRY_CONCAT_INNER_(a, b) a##b
#define FERRO_TRY_CONCAT_(a, b) FERRO_TRY_CONCAT_INNER_(a, b)
#define FERRO_TRY_WITH_(held, declaration, ...) \
  auto held = (__VA_ARGS__);                    \
  if (!held.ok()) return held.error();          \
  declaration = std::move(held).value()

// `declaration` (such as `auto name`) takes the value of the Result that the
// expression makes; its Error is returned instead when it failed.
#define FERRO_TRY(declaration, ...) \
  FERRO_TRY_WITH_(FERRO_TRY_CONCAT_(ferroTryHeld_, __LINE__), declaration, __VA_ARGS__)

// Returns the Error of a Status (or of any Result whose value is not wanted).
#define FERRO_TRY_STATUS(...)                   \
  do {                                          \
    auto ferroTryStatus_ = (__VA_ARGS__);       \
    if (!ferroTryStatus_.ok()) return ferroTryStatus_.error(); \
  } while (false)
