#pragma once
// CopyToClipboardUtils puts a key on the general pasteboard and confirms it
// with an alert naming the key. The alert does not go by itself: callers
// dismiss it a moment later (the sharers and key cells after 2.0 s).
// Main thread only (it shows an alert).

#include <memory>
#include <string>

namespace platform {
class AlertView;
}

namespace fv {

class CopyToClipboardUtils {
 public:
  CopyToClipboardUtils() = delete;

  // The key as text on the general pasteboard; the alert shown (no title,
  // no delegate, one button), its message "cbd_copy_message" with every
  // "$$KEY$$" replaced by the key.
  static std::shared_ptr<platform::AlertView> copy(const std::string& key);
};

}  // namespace fv
