#pragma once
// SendKeyCell is the row that opens the send-key screen from the
// upload-to-server result: a subtitle cell with the send icon, the
// "send_key" text and a disclosure arrow. It keeps no state of its own.

#include "platform/ui/tables/TableViewCell.h"

namespace fv {

class SendKeyCell : public platform::TableViewCell {
 public:
  static constexpr const char* kIdentifier = "SendKeyCell";
  static constexpr double kHeight = 44;
  static double getHeight() { return kHeight; }
  static const char* getIdentifier() { return kIdentifier; }

  SendKeyCell();
};

}  // namespace fv
