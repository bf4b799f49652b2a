/*
 * Builds the indexed hit-field keys by appending the decimal index to a fixed prefix, so index 3
 * gives "&cd3".
 */
#include "analytics/LMAFields.h"

namespace fv {

std::string LMAFields::customDimensionForIndex(std::size_t index) { return "&cd" + std::to_string(index); }

std::string LMAFields::customMetricForIndex(std::size_t index) { return "&cm" + std::to_string(index); }

std::string LMAFields::contentGroupForIndex(std::size_t index) { return "&cg" + std::to_string(index); }

}  // namespace fv
