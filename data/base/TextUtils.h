#pragma once
// Small helpers for the optional texts that records and settings hold, where
// an empty text and no text mean the same thing.

#include <utility>

#include "platform/core/OptionalText.h"

namespace fv {

using platform::OptionalText;

// None for none and for the empty text; the text otherwise.
inline OptionalText noneIfEmpty(OptionalText text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

}  // namespace fv
