#pragma once
// Applies a container's experiment supplement to the data layer: clears the
// persistent keys it names, pushes the maps it holds, and draws a random
// value for each of its experiment keys (or keeps the value already there,
// when asked and in range), saved for the entry's lifetime when it has one.
// Problems with one entry log a warning and skip that entry.
//
// Easy to get wrong: the lifetime is milliseconds and may exceed 32 bits
// (30 days is 2,592,000,000): it is carried as 64 bits, so that the data
// layer reads and saves it. The range of a random value, minRandom and
// maxRandom, is read as 32-bit numbers (a larger one is cut to its low 32
// bits), and the drawn value lies in [min, max).

#include <memory>

#include "tagmanager/values/TAGObject.h"

namespace fv {

class TAGDataLayer;
class TAGPGaExperimentSupplemental;
class TAGPSupplemental;
class TAGPValue;

class TAGExperimentMacroHelper {
 public:
  TAGExperimentMacroHelper() = delete;

  // Clear, push, random values, in that order. A supplement without its
  // experiment part logs "supplemental missing experimentSupplemental".
  static void handleExperimentSupplemental(TAGDataLayer& dataLayer, const TAGPSupplemental& supplemental);
  static void clearKeys(TAGDataLayer& dataLayer, const TAGPGaExperimentSupplemental& supplemental);
  static void pushValues(TAGDataLayer& dataLayer, const TAGPGaExperimentSupplemental& supplemental);
  static void setRandomValues(TAGDataLayer& dataLayer, const TAGPGaExperimentSupplemental& supplemental);
  // The value as an object (TAGTypes::valueToObject).
  static TAGObject valueToMap(const std::shared_ptr<TAGPValue>& value);
};

}  // namespace fv
