#pragma once
// KeyUtils colours a key's characters so that a person reads it in groups:
// a key of digits alone is cut into groups of four and three digits that
// alternate a dark and a light colour; any other key shows its digits dark
// and every other character light. The colours depend on the kind of
// transfer the key belongs to. Class methods only; any thread.

#include <optional>
#include <string>
#include <vector>

#include "platform/ui/drawing/Color.h"
#include "platform/ui/views/View.h"

namespace fv {

class KeyUtils {
 public:
  KeyUtils() = delete;

  // Transfer type 1 (to devices) has its own pair; every other type shares
  // the other.
  static platform::Color getDarkColor(int transferType);
  static platform::Color getLightColor(int transferType);
  // One colour per character of the key (UTF-8 characters; a malformed byte
  // counts as one); none for no key.
  static std::vector<platform::Color> getColors(const std::optional<std::string>& key, const platform::Color& dark,
                                                const platform::Color& light);
  // The key cut into its characters, as getColors counts them.
  static std::vector<std::string> characters(const std::string& key);
};

// Holds a key's characters as one label each (coloured by KeyUtils) and
// prints them as the key, not label by label. Main thread.
class KeyLettersView : public platform::View {
 public:
  std::string printedText() const override;
  bool printsSubviews() const override { return false; }
};

}  // namespace fv
