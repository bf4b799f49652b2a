/*
 * These are the default dialog services and the static entry points that reach whichever provider
 * is installed. The provider slot is guarded by a mutex; while it is empty, one shared default
 * instance answers. By default the bridge takes no URL, a native login makes no call and answers
 * nothing, and an inline dialog reports a failed load.
 */
#include "social/PZDialogServices.h"

#include <mutex>
#include <utility>

#include "platform/core/Strings.h"
#include "platform/runtime/RunLoop.h"

namespace fv {

namespace {

// The inline dialog until a real one is installed: its page never loads.
class UnavailableLoginDialog final : public PZLoginDialog {
 public:
  explicit UnavailableLoginDialog(std::weak_ptr<PZLoginDialogDelegate> delegate) : delegate_(std::move(delegate)) {}

  void show() override {
    // The notice is posted rather than called, so the delegate hears it on a later turn, never
    // inside `show`. Only a weak copy is captured, so a delegate that has gone away hears nothing.
    platform::RunLoop::current()->post([delegate = delegate_] {
      if (auto target = delegate.lock()) target->pzDialogNotLogin(false);
    });
  }

 private:
  std::weak_ptr<PZLoginDialogDelegate> delegate_;
};

struct Provider {
  std::mutex mutex;
  std::shared_ptr<PZDialogServices> current;
};

Provider& provider() {
  static Provider p;
  return p;
}

std::shared_ptr<PZDialogServices> defaults() {
  // One default instance for the process, which both `current` and `setCurrent` hand out.
  static const auto services = std::make_shared<PZDialogServices>();
  return services;
}

}  // namespace

std::shared_ptr<PZAppBridge> PZAppBridge::sharedInstance() { return PZDialogServices::current()->appBridge(); }

bool PZAppBridge::handleOpenURL(const platform::Url&, const std::string&, const std::shared_ptr<PZSession>&,
                                const PZAppCallHandler&) {
  return false;
}

void PZAppBridge::handleDidBecomeActive() {}

platform::Dictionary PZLoginDialogParams::methodArgs() const {
  platform::Dictionary args;
  // For example, {"email", "user_likes"} becomes "email,user_likes", and an empty list sends
  // "basic_info".
  args.set("permissions", permissions.empty() ? std::string("basic_info") : platform::join(permissions, ","));
  if (writePrivacy != PZSessionDefaultAudience::None) {
    // "NONE" remains only for an audience outside the three cases, since None itself skips the
    // key.
    const char* privacy = "NONE";
    switch (writePrivacy) {
      case PZSessionDefaultAudience::JustMe: privacy = "SELF"; break;
      case PZSessionDefaultAudience::Friends: privacy = "ALL_FRIENDS"; break;
      case PZSessionDefaultAudience::Everyone: privacy = "EVERYONE"; break;
      default: break;
    }
    args.set("write_privacy", privacy);
  }
  args.set("is_refresh_only", "1");
  return args;
}

std::shared_ptr<PZAppCall> PZDialogs::presentLoginDialogWithParams(const PZLoginDialogParams& params,
                                                                   const platform::Dictionary& clientState,
                                                                   PZAppCallHandler handler) {
  return PZDialogServices::current()->presentLoginDialog(params, clientState, std::move(handler));
}

std::shared_ptr<PZLoginDialog> PZLoginDialog::create(const std::string& url, const platform::Dictionary& params,
                                                     std::weak_ptr<PZLoginDialogDelegate> delegate) {
  return PZDialogServices::current()->makeLoginDialog(url, params, std::move(delegate));
}

std::shared_ptr<PZDialogServices> PZDialogServices::current() {
  {
    auto& p = provider();
    std::lock_guard lock(p.mutex);
    // The lock is held only to read the slot; the defaults are fetched after it is released.
    if (p.current) return p.current;
  }
  return defaults();
}

std::shared_ptr<PZDialogServices> PZDialogServices::setCurrent(std::shared_ptr<PZDialogServices> services) {
  auto& p = provider();
  std::lock_guard lock(p.mutex);
  // The swap installs the new provider and hands back the old one; an empty slot is answered as
  // the defaults, so the caller can always reinstall what it got.
  std::swap(p.current, services);
  return services ? services : defaults();
}

std::shared_ptr<PZAppBridge> PZDialogServices::appBridge() {
  // The base bridge is one static instance, shared by every provider that does not override
  // `appBridge`.
  static const auto bridge = std::make_shared<PZAppBridge>();
  return bridge;
}

std::shared_ptr<PZAppCall> PZDialogServices::presentLoginDialog(const PZLoginDialogParams&,
                                                                const platform::Dictionary&, PZAppCallHandler) {
  // Null means no call was made, and the handler is never invoked.
  return nullptr;
}

std::shared_ptr<PZLoginDialog> PZDialogServices::makeLoginDialog(const std::string&, const platform::Dictionary&,
                                                                 std::weak_ptr<PZLoginDialogDelegate> delegate) {
  return std::make_shared<UnavailableLoginDialog>(std::move(delegate));
}

}  // namespace fv
