#pragma once
// UTSRKeyCell is the key row of the upload-to-server screens: the parked
// key drawn one coloured label per character with the help image after it
// (one group, centred), the key's expiry, its short link, and buttons to
// copy the key and to show its link as a QR code.
//
// Easy to get wrong: the table draws the row again and again. setKey()
// replaces the labels of a previous key and does nothing for the same key;
// setLink() asks the shortening service once per link, a new link drops the
// earlier request, and an answer that comes for a link the cell no longer
// shows is ignored. The presenting screen is held weakly. Main thread only;
// make it with std::make_shared.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/OptionalText.h"
#include "platform/ui/drawing/Font.h"
#include "platform/ui/tables/TableViewCell.h"

namespace platform {
class AlertView;
class Button;
class ImageView;
class Label;
}  // namespace platform

namespace fv {

class BaseController;
class ShorUrlGenerator;

// The screen that shows a key cell closes the alerts the cell opens.
class UTSRKeyCellParent {
 public:
  virtual ~UTSRKeyCellParent() = default;
  // Closes `alert` as if its first button was pressed, without animation.
  virtual void dismissAlertDialog(platform::AlertView& alert) = 0;
};

class UTSRKeyCell : public platform::TableViewCell {
 public:
  static constexpr const char* kIdentifier = "UTSRKeyCell";
  static const char* getIdentifier() { return kIdentifier; }
  static constexpr double getHeight() { return 102; }
  // The copy confirmation stays this long.
  static constexpr double kClipboardAlertSeconds = 2.0;

  UTSRKeyCell();
  ~UTSRKeyCell() override;

  // An empty key changes nothing.
  void setKey(const std::string& key);
  // Seconds since 1970; a time not after now reads as still being worked out.
  void setExpirationTime(std::int64_t expireTime);
  // The key's long link, which is shortened into lblLink.
  void setLink(const platform::OptionalText& link);
  // The short link of the link the cell shows.
  void ShorUrlGeneratorOnNotify(const platform::OptionalText& url);

  // A link (without its scheme) as it fits in `box` in `font`: whole, on
  // one line or wrapped over the lines the box holds; else with the middle
  // of its path left out ("host/ab\u2026yz"); in smaller type (down to 6
  // points less) only when the host and a trace of the path need it. The
  // host is never cut.
  struct FittedLink {
    std::string text;
    platform::Font font;
  };
  static FittedLink fitLink(const std::string& link, const platform::Font& font, platform::Size box);
  void onPressedCopy();
  void onPressedQRCode();

  std::shared_ptr<BaseController> parent() const { return parent_.lock(); }
  void setParent(std::weak_ptr<BaseController> parent) { parent_ = std::move(parent); }
  int transferType() const { return transferType_; }
  void setTransferType(int type) { transferType_ = type; }

  const std::string& key() const { return key_; }
  const std::optional<std::string>& link() const { return link_; }
  const std::shared_ptr<platform::View>& viewKey() const { return viewKey_; }
  const std::vector<std::shared_ptr<platform::Label>>& keyLabels() const { return keyLabels_; }
  const std::shared_ptr<platform::ImageView>& ivHelp() const { return ivHelp_; }
  const std::shared_ptr<platform::Label>& lblExpireTime() const { return lblExpireTime_; }
  const std::shared_ptr<platform::Label>& lblLink() const { return lblLink_; }
  const std::shared_ptr<platform::Button>& btnCopy() const { return btnCopy_; }
  const std::shared_ptr<platform::Button>& btnQRCode() const { return btnQRCode_; }

  void layoutSubviews() override;

 private:
  class LinkRequest;
  std::shared_ptr<UTSRKeyCell> self();
  void connectButtons();
  void placeKey();
  void linkShortened(const std::string& link, const platform::OptionalText& url);
  void linkShorteningEnded(const std::string& link);
  void showLink(const std::string& link);
  void placeLink();

  std::string key_;
  std::optional<std::string> link_;
  // The link as a whole, before it is fitted into lblLink.
  std::string shownLink_;
  std::weak_ptr<BaseController> parent_;
  int transferType_ = 2;
  bool connected_ = false;
  // The shortening of link_ under way (or done); replaced for a new link.
  std::shared_ptr<LinkRequest> linkRequest_;
  std::shared_ptr<ShorUrlGenerator> shorUrlGenerator_;

  std::shared_ptr<platform::View> viewKey_;
  std::vector<std::shared_ptr<platform::Label>> keyLabels_;
  std::shared_ptr<platform::ImageView> ivHelp_;
  std::shared_ptr<platform::Label> lblExpireTime_, lblLink_;
  std::shared_ptr<platform::Button> btnCopy_, btnQRCode_;
};

}  // namespace fv
