#pragma once
// SelectAction is the sheet a user picks a share channel from when sharing
// a key: its title names the key and its time limit, its buttons the
// channels, and a tap is turned into the channel's number for the sharing
// object (SelectActionDelegate). SelectActionSend2Server is the sheet for a
// key whose files are parked on the server (with their expiry time),
// SelectActionSend2Device the one for a key that waits for a receiver (with
// the key's timeout). Before interface version 6.0 the social channels are
// not offered, which changes the buttons' numbers.
//
// Make a sheet with a subclass's create(); the sheet is its own sheet
// delegate. Main thread only; the delegate is held weakly, and cancel()
// drops it before taking the sheet away, so an owner that cancels is told
// nothing.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "platform/ui/alerts/ActionSheet.h"

namespace fv {

// The share channels, with their fixed numbers.
enum class ShareAction : std::int32_t {
  Email = 0,
  TextMessage = 1,
  FeedPost = 2,
  Tweet = 3,
  CopyToClipboard = 4,
  Cancel = 5,
};

// "Email", ...; null for a number that is no channel.
const char* shareActionName(ShareAction action);
std::ostream& operator<<(std::ostream& os, ShareAction action);

class SelectActionDelegate {
 public:
  virtual ~SelectActionDelegate() = default;
  virtual void SelectActionOnNotify(ShareAction action) = 0;
};

class SelectAction : public platform::ActionSheet, public platform::ActionSheetDelegate {
 public:
  SelectAction();

  // Keeps the delegate and the key, sets the action to Cancel and makes the
  // sheet its own delegate. The subclasses add title and buttons.
  void initWithKey(std::string key, std::weak_ptr<SelectActionDelegate> delegate);
  virtual void initWithKeyWithExpireTime(std::string key, std::int64_t expireTime,
                                         std::weak_ptr<SelectActionDelegate> delegate);
  virtual void initWithKeyWithLimitTime(std::string key, std::string limitTime,
                                        std::weak_ptr<SelectActionDelegate> delegate);

  // The channel of a button; here the index itself.
  virtual ShareAction getActionFromButtonIndex(int buttonIndex) const;

  // A tap: the channel becomes `action` and goes to the delegate.
  void clickedButtonAtIndex(platform::ActionSheet& sheet, int buttonIndex) override;
  // Forgets the delegate, then takes a shown sheet away as if button 0 had
  // been tapped.
  void cancel();

  std::shared_ptr<SelectActionDelegate> selectActionDelegate() const { return selectActionDelegate_.lock(); }
  void setSelectActionDelegate(std::weak_ptr<SelectActionDelegate> delegate) {
    selectActionDelegate_ = std::move(delegate);
  }
  const std::string& key() const { return key_; }
  void setKey(std::string key) { key_ = std::move(key); }
  // The channel of the last tap; Cancel until then.
  ShareAction action() const { return action_; }

 protected:
  // Sets the two-line title, the channel buttons and the cancel button
  // after them.
  void build(const std::string& secondLine, bool offersTweet);
  // Whether the interface version is before 6.0.
  static bool beforeSix();

 private:
  std::weak_ptr<SelectActionDelegate> selectActionDelegate_;
  std::string key_;
  ShareAction action_ = ShareAction::Cancel;
};

class SelectActionSend2Server : public SelectAction {
 public:
  // `expireTime` in seconds since 1970.
  static std::shared_ptr<SelectActionSend2Server> create(std::string key, std::int64_t expireTime,
                                                         std::weak_ptr<SelectActionDelegate> delegate);
  void initWithKeyWithExpireTime(std::string key, std::int64_t expireTime,
                                 std::weak_ptr<SelectActionDelegate> delegate) override;
  ShareAction getActionFromButtonIndex(int buttonIndex) const override;
};

class SelectActionSend2Device : public SelectAction {
 public:
  // `limitTime` is the key timeout's display text.
  static std::shared_ptr<SelectActionSend2Device> create(std::string key, std::string limitTime,
                                                         std::weak_ptr<SelectActionDelegate> delegate);
  void initWithKeyWithLimitTime(std::string key, std::string limitTime,
                                std::weak_ptr<SelectActionDelegate> delegate) override;
  ShareAction getActionFromButtonIndex(int buttonIndex) const override;
};

}  // namespace fv
