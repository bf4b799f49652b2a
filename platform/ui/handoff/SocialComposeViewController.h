#pragma once
// SocialComposeViewController is the platform's sheet for posting to a
// social service: the social network or the microblogging service. The
// application gives it initial text, images and links and presents it; the
// user posts or cancels, the sheet dismisses itself and then calls the
// completion handler with done or cancelled. MicroblogComposeViewController
// is the older composer for the microblogging service that systems before
// 6.0 offered; it behaves alike.
//
// There are no services here: the device's accounts are set by programs
// and tests (setAccount), none by default, and a post is written into the
// outbox (see Outbox.h) as text, each image beside it as a PNG file.
// Without an account for its service the sheet shows the platform's
// no-account alert when it appears, and once that is answered it dismisses
// itself and completes cancelled, posting nothing.
//
// Main thread only; make sheets with forServiceType (or make_shared).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Url.h"
#include "platform/ui/alerts/AlertView.h"
#include "platform/ui/navigation/NavigationController.h"

namespace platform {

class ComposeScreen;
class Image;

inline constexpr const char* kSocialServiceTypeNetwork = "social.network";
inline constexpr const char* kSocialServiceTypeMicroblog = "social.microblog";

// The platform's numbers.
enum class SocialComposeResult { Cancelled = 0, Done = 1 };

class SocialComposeViewController : public NavigationController, public AlertViewDelegate {
 public:
  using CompletionHandler = std::function<void(SocialComposeResult)>;

  // Whether the device has an account for the service.
  static bool isAvailableForServiceType(const std::string& serviceType);
  // The account's user name for a service, or none (removes it).
  static void setAccount(const std::string& serviceType, std::optional<std::string> userName);
  static std::optional<std::string> account(const std::string& serviceType);
  // A sheet for one of the two services above; null for another type.
  static std::shared_ptr<SocialComposeViewController> forServiceType(const std::string& serviceType);

  explicit SocialComposeViewController(std::string serviceType);

  const std::string& serviceType() const { return serviceType_; }
  // Before presenting; each answers false once the sheet is shown.
  bool setInitialText(std::string text);
  bool addImage(std::shared_ptr<const Image> image);
  bool addUrl(const Url& url);
  bool removeAllImages();
  bool removeAllUrls();
  void setCompletionHandler(CompletionHandler handler) { completion_ = std::move(handler); }

  // The text as it stands (the user may have edited it).
  std::string text() const;
  // The outbox files once posted: the post first, then its images.
  const std::vector<std::string>& postedFiles() const { return postedFiles_; }

  void loadView() override;
  void viewDidAppear(bool animated) override;
  std::string screenName() const override;
  void clickedButtonAtIndex(AlertView&, int buttonIndex) override;

 private:
  // The service's name as people know it.
  std::string serviceName() const;
  void post();
  void finish(SocialComposeResult result);

  std::string serviceType_;
  std::string text_;
  std::vector<std::shared_ptr<const Image>> images_;
  std::vector<Url> urls_;
  CompletionHandler completion_;
  std::shared_ptr<ComposeScreen> screen_;
  std::vector<std::string> postedFiles_;
  bool finished_ = false;
};

class MicroblogComposeViewController : public SocialComposeViewController {
 public:
  // Whether the device has a microblogging account.
  static bool canSendTweet();
  MicroblogComposeViewController() : SocialComposeViewController(kSocialServiceTypeMicroblog) {}
  std::string screenName() const override { return "MicroblogComposeViewController"; }
};

}  // namespace platform
