#include "social/session/PZDialogServices.h"

#include <utility>

#include "platform/core/Mutex.h"
#include "platform/core/Strings.h"
#include "social/views/PZLoginDialog.h"

namespace fv {

namespace {

struct Provider {
  platform::Mutex mutex;
  std::shared_ptr<PZDialogServices> current GUARDED_BY(mutex);
};

Provider& provider() {
  static Provider p;
  return p;
}

std::shared_ptr<PZDialogServices> defaults() {
  static const auto services = std::make_shared<PZDialogServices>();
  return services;
}

}  // namespace

std::shared_ptr<PZInlineLoginDialog> PZInlineLoginDialog::create(const std::string& url, const platform::Dictionary& params,
                                                     std::weak_ptr<PZLoginDialogDelegate> delegate) {
  return PZDialogServices::current()->makeLoginDialog(url, params, std::move(delegate));
}

std::shared_ptr<PZDialogServices> PZDialogServices::current() {
  {
    auto& p = provider();
    platform::MutexLock lock(p.mutex);
    if (p.current) return p.current;
  }
  return defaults();
}

std::shared_ptr<PZDialogServices> PZDialogServices::setCurrent(std::shared_ptr<PZDialogServices> services) {
  auto& p = provider();
  platform::MutexLock lock(p.mutex);
  std::swap(p.current, services);
  return services ? services : defaults();
}

std::shared_ptr<PZAppBridge> PZDialogServices::appBridge() { return PZAppBridge::processBridge(); }

std::shared_ptr<PZAppCall> PZDialogServices::presentLoginDialog(const PZLoginDialogParams& params,
                                                                const platform::Dictionary& clientState,
                                                                PZAppCallHandler handler) {
  return PZDialogs::presentNativeLoginDialog(
      params, clientState,
      [handler = std::move(handler)](const std::shared_ptr<PZAppCall>& call, const std::optional<platform::Dictionary>&,
                                     const std::optional<platform::Error>& error) {
        if (!handler) return;
        if (call) {
          handler(call);
          return;
        }
        // Nothing was sent (restricted treatment): the login still hears why.
        auto failed = PZAppCall::create(PZAppCallSchemeCheck::Skip);
        failed->setError(error);
        handler(failed);
      });
}

std::shared_ptr<PZInlineLoginDialog> PZDialogServices::makeLoginDialog(const std::string& url, const platform::Dictionary& params,
                                                                 std::weak_ptr<PZLoginDialogDelegate> delegate) {
  return PZLoginDialog::create(url, params, std::move(delegate));
}

}  // namespace fv
