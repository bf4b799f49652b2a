#pragma once
// ShareLinkCell is the row that shares a parked key's link on the
// upload-to-server result screen: a subtitle cell with the share icon, the
// "share_link" text and a disclosure arrow. It keeps no state of its own.

#include "platform/ui/tables/TableViewCell.h"

namespace fv {

class ShareLinkCell : public platform::TableViewCell {
 public:
  static constexpr const char* kIdentifier = "ShareLinkCell";
  static constexpr double kHeight = 44;
  static double getHeight() { return kHeight; }
  static const char* getIdentifier() { return kIdentifier; }

  ShareLinkCell();
};

}  // namespace fv
